#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/IClient.h"

namespace Tarnweld {
namespace Transport {
namespace REST {

// A failed libcurl call: the text as every CurlPP failure has it, and
// libcurl's code, for callers that tell a time-out from a refused
// connection or a certificate that did not verify.
class CurlException : public Exception {
public:
    CurlException(int code, const std::string& message) : Exception("CurlPP", message), code_(code) {}
    // The CURLcode value.
    int CurlCode() const { return code_; }

private:
    int code_;
};

// An HTTP(S) client over one libcurl easy handle. One request at a time:
// callers that share an instance between threads serialise their calls.
class CurlPP : public IClient {
public:
    struct SConfig {
        // libcurl may not use signals: the processes using this client are
        // threaded, and its signal-based resolver time-out is unsafe there.
        // The setting is kept for its callers but the handle always gets 1.
        long noSignal = 1;
        long forbidReuse = 0;
        long verbose = 0;
        // CA directory for peer verification; empty keeps libcurl's defaults.
        std::string caPath = "/etc/ssl/certs/";
        // 0 makes a redirect come back as the response instead of being
        // followed: a client whose requests carry credentials must not send
        // them to whatever host a Location header names.
        long followLocation = 1;
    };

    // A response larger than these is a failure of Send (libcurl's write
    // error): a server must not make a small gateway allocate without bound.
    static constexpr std::size_t kMaxBodySize = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxHeaderSize = 256 * 1024;

    CurlPP();
    explicit CurlPP(const SConfig& config);
    ~CurlPP() override;

    CurlPP(const CurlPP&) = delete;
    CurlPP& operator=(const CurlPP&) = delete;

    // Stores and applies the configuration; may be called again.
    void Initialize(const SConfig& config);

    // Performs the request. Every libcurl failure, a time-out included,
    // throws CurlException (an Exception("CurlPP", ...)); HTTP error
    // statuses are returned.
    HTTP::Response Send(HTTP::Request& request) override;

    const SConfig& GetConfig() const { return config_; }

    // Ends a transfer in progress within about a second, and makes every
    // later Send fail at once (CURLE_ABORTED_BY_CALLBACK). Any thread: for
    // an owner that is stopping and will not wait out a request time-out.
    void Abort() { aborted_ = true; }

private:
    // Throws CurlException for a non-zero libcurl code.
    static void CheckForError(int code, const std::string& checkText);

    void* curl_ = nullptr;  // CURL*, created by the first Initialize
    SConfig config_;
    std::atomic<bool> aborted_{false};
};

}  // namespace REST
}  // namespace Transport
}  // namespace Tarnweld
