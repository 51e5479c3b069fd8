#include "tarnweld/transport/rest/CurlPP.h"

#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Transport {
namespace REST {

namespace {

// curl_global_init is not safe to run while another thread uses libcurl, so
// it runs once, before the first handle of the process exists. It is never
// undone: other parts of the process may still hold handles at exit.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) {
            throw Exception("CurlPP", std::string("curl_global_init() returned ") + std::to_string(code));
        }
    });
}

// Where the write callbacks collect one kind of received bytes, up to a cap.
struct SReceived {
    std::string data;
    std::size_t limit;
};

std::size_t AppendReceived(char* bytes, std::size_t size, std::size_t count, void* userData)
{
    auto* received = static_cast<SReceived*>(userData);
    const std::size_t length = size * count;
    if (length > received->limit - received->data.size()) {
        return 0;  // libcurl ends the transfer with a write error
    }
    received->data.append(bytes, length);
    return length;
}

struct SListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TList = std::unique_ptr<curl_slist, SListDeleter>;

CURL* Handle(void* curl)
{
    return static_cast<CURL*>(curl);
}

// The handle keeps the pointers to the header list and to the receive
// buffers of one Send; they die with that call, so they are taken back on
// every way out of it.
class SendScope {
public:
    explicit SendScope(CURL* curl) : curl_(curl) {}
    ~SendScope()
    {
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    }
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

private:
    CURL* curl_;
};

}  // namespace

CurlPP::CurlPP() : CurlPP(SConfig()) {}

CurlPP::CurlPP(const SConfig& config)
{
    Initialize(config);
}

CurlPP::~CurlPP()
{
    if (curl_ != nullptr) {
        curl_easy_cleanup(Handle(curl_));
    }
}

void CurlPP::CheckForError(int code, const std::string& checkText)
{
    if (code == CURLE_OK) {
        return;
    }
    throw CurlException(code, checkText + " returned " + std::to_string(code) + "\n\t[" +
                                  curl_easy_strerror(static_cast<CURLcode>(code)) + "]\n");
}

void CurlPP::Initialize(const SConfig& config)
{
    GlobalInit();
    if (curl_ == nullptr) {
        curl_ = curl_easy_init();
        if (curl_ == nullptr) {
            throw Exception("CurlPP", "curl_easy_init() failed");
        }
    }
    config_ = config;
    CURL* curl = Handle(curl_);
    // Always 1 whatever the setting says; see SConfig::noSignal.
    CheckForError(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "curl_easy_setopt(CURLOPT_NOSIGNAL)");
    CheckForError(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, config_.forbidReuse),
                  "curl_easy_setopt(CURLOPT_FORBID_REUSE)");
    CheckForError(curl_easy_setopt(curl, CURLOPT_VERBOSE, config_.verbose), "curl_easy_setopt(CURLOPT_VERBOSE)");
    CheckForError(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, config_.followLocation),
                  "curl_easy_setopt(CURLOPT_FOLLOWLOCATION)");
    if (!config_.caPath.empty()) {
        CheckForError(curl_easy_setopt(curl, CURLOPT_CAPATH, config_.caPath.c_str()),
                      "curl_easy_setopt( CURLOPT_CAPATH )");
        CheckForError(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L), "curl_easy_setopt( CURLOPT_SSL_VERIFYPEER )");
        CheckForError(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L), "curl_easy_setopt( CURLOPT_SSL_VERIFYHOST )");
    }
}

HTTP::Response CurlPP::Send(HTTP::Request& request)
{
    CURL* curl = Handle(curl_);

    CheckForError(curl_easy_setopt(curl, CURLOPT_URL, GetUrl(request).c_str()), "curl_easy_setopt( CURLOPT_URL )");

    // Declared before the scope guard, so that they outlive the handle's
    // pointers to them.
    TList headerList;
    SReceived received{std::string(), kMaxBodySize};
    SReceived receivedHeaders{std::string(), kMaxHeaderSize};
    SendScope scope(curl);

    // Set on every request, an empty list included, so that no header of an
    // earlier request on this handle is sent again.
    for (const auto& header : GetHeaders(request)) {
        const std::string line = header.first + ": " + header.second;
        curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
        if (extended == nullptr) {
            throw Exception("CurlPP", "curl_slist_append() failed");
        }
        if (!headerList) {
            headerList.reset(extended);  // later appends keep this head
        }
    }
    CheckForError(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get()),
                  "curl_easy_setopt( CURLOPT_HTTPHEADER )");

    // The size goes first: without it libcurl takes the body's length from
    // strlen, which cuts a body at its first zero byte.
    const std::string& body = GetBody(request);
    CheckForError(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                  "curl_easy_setopt( CURLOPT_POSTFIELDSIZE_LARGE )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str()),
                  "curl_easy_setopt( CURLOPT_COPYPOSTFIELDS )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, GetMethod(request).c_str()),
                  "curl_easy_setopt( CURLOPT_CUSTOMREQUEST )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_TIMEOUT, GetTimeout(request)), "curl_easy_setopt( CURLOPT_TIMEOUT )");

    curl_write_callback append = AppendReceived;
    CheckForError(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append), "curl_easy_setopt( CURLOPT_WRITEFUNCTION )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received), "curl_easy_setopt( CURLOPT_WRITEDATA )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append), "curl_easy_setopt( CURLOPT_HEADERFUNCTION )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &receivedHeaders),
                  "curl_easy_setopt( CURLOPT_HEADERDATA )");

    // libcurl asks about once a second whether to go on.
    curl_xferinfo_callback progress = [](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<CurlPP*>(self)->aborted_.load() ? 1 : 0;
    };
    CheckForError(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress),
                  "curl_easy_setopt( CURLOPT_XFERINFOFUNCTION )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this), "curl_easy_setopt( CURLOPT_XFERINFODATA )");
    CheckForError(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L), "curl_easy_setopt( CURLOPT_NOPROGRESS )");

    CheckForError(curl_easy_perform(curl), "curl_easy_perform()");

    long code = 0;
    CheckForError(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code),
                  "curl_easy_getinfo( CURLINFO_RESPONSE_CODE )");

    HTTP::Response response;
    SetStatusCode(response, code);
    SetBody(response, received.data);
    SetHeaders(response, receivedHeaders.data);
    if (response.GetHeaders().count("Host") != 0) {
        SetUrl(response, response.GetHeader("Host"));
    }
    return response;
}

}  // namespace REST
}  // namespace Transport
}  // namespace Tarnweld
