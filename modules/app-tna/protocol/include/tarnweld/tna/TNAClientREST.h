#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/AuthorizationToken.h"
#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/TNAClientRESTHandlers.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/transport/rest/CurlPP.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The REST side of the service: tag reads, backed-up punches and the list of
// allowed tags. Results go to the handlers, which the TNA client implements.
//
// Threads: the punch queue, the backup timer and the tag-list worker send
// through the one libcurl handle; transferMutex_ makes them take turns. The
// tag-list worker calls the handlers, so a class that implements them must
// call StopGetIotTags() in its destructor, before its handlers go away.
class TNAClientREST : public Transport::REST::CurlPP, public TNAClientRESTHandlers, public AuthorizationToken {
public:
    static constexpr unsigned kTagsPageSize = 50;
    static constexpr unsigned kTagsRetryDelayMs = 5000;
    static constexpr long kDefaultRequestTimeout = 20;  // seconds
    // A service that announces more than this is not believed: the fetch
    // stops there.
    static constexpr long kMaxTagPages = 1000;
    static constexpr std::size_t kMaxTags = 100000;
    static constexpr const char* kTagListTimerName = "GetIotTagsRequestTimer";

    // The transfer settings of every request to the service (also used by
    // anything else that sends the token there): certificates checked against
    // the CA directory, no redirects, since the token would follow them.
    static Transport::REST::CurlPP::SConfig ServiceConfig(const std::string& caPath);
    static constexpr const char* kTokenHeader = "x-tna-gwp-btframe";  // as ServiceRequests::kTokenHeader

    TNAClientREST();
    ~TNAClientREST() override;

    TNAClientREST(const TNAClientREST&) = delete;
    TNAClientREST& operator=(const TNAClientREST&) = delete;

    void SetBaseUrl(const std::string& url);
    void SetRequestTimeout(long seconds);
    // The CA directory that the service's certificate is verified against,
    // "/etc/ssl/certs/" by default.
    void SetCaPath(const std::string& caPath);
    // Where warnings go; a log client of its own, "TNAClientREST", by default.
    void SetRESTLogClient(std::shared_ptr<Log::ILogClient> logClient);

    // Registers one tag read. Returns the HTTP status code, 0 when there was
    // no usable answer.
    long PostIotActivity(const TagPunch& punch);
    // Registers one tag read and says what came back, calling no handler:
    // for a caller that decides on the answer itself.
    SAnswer SendActivity(const TagPunch& punch);
    // The URL that SendActivity posts to.
    std::string ActivityUrl();
    // Uploads backed-up punches in the given order; true only for status 200
    // (and at once for an empty list).
    bool PutIotScans(const std::vector<TagPunch>& punches);
    // Fetches every page of the allowed tags and reports the whole list once.
    void GetIotTags();
    // Runs GetIotTags on the tag-list worker after ms milliseconds, replacing
    // a pending run. Safe from inside GetIotTags itself.
    void ScheduleGetIotTags(unsigned ms);
    // Cancels a pending run and ends the worker, waiting for a run in
    // progress. Later ScheduleGetIotTags calls do nothing.
    void StopGetIotTags();

private:
    Transport::HTTP::Request BuildRequest(Transport::HTTP::Request::TRequestMethod method, const std::string& url,
                                          const std::string& body);
    // Sends under the transfer mutex; throws for the network.
    Transport::HTTP::Response Transfer(Transport::HTTP::Request& request);
    // The same, never throwing for anything the network does.
    SAnswer Exchange(Transport::HTTP::Request& request);
    void TagListWorker();
    void LogWarning(const std::string& message);

    // Set up before the transfers start.
    std::string baseUrl_;
    long requestTimeout_ = kDefaultRequestTimeout;  // guarded by transferMutex_

    // Serialises every transfer on the one libcurl handle.
    std::mutex transferMutex_;

    // The tag-list worker: one long-lived thread that waits for the pending
    // deadline. Rescheduling only moves the deadline, so a run may schedule
    // the next one without waiting for itself.
    std::mutex tagListMutex_;
    std::condition_variable tagListWake_;
    std::optional<std::chrono::steady_clock::time_point> tagListDue_;  // guarded by tagListMutex_
    bool tagListStopping_ = false;                                     // guarded by tagListMutex_
    std::thread tagListWorker_;                                        // started by the first schedule

    std::mutex logMutex_;
    std::shared_ptr<Log::ILogClient> logClient_;  // guarded by logMutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
