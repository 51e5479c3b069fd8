/*
 * Runs the HTTP exchanges with the service: single punches, batches of punches and the paged tag
 * list. A call builds its request from the settings and the token, sends it through the one
 * inherited curl client, and gives the result to its caller, to the handler methods or to both.
 * transferMutex_ covers the settings and the client, so transfers run one at a time. The tag list
 * can also be fetched on a worker thread, which ScheduleGetIotTags() starts and StopGetIotTags()
 * ends; its deadline and stop flag are under tagListMutex_.
 */
#include "tarnweld/tna/TNAClientREST.h"

#include <pthread.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/ServiceRequests.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Transport::HTTP::Request;
using Transport::HTTP::Response;

namespace {

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace

Transport::REST::CurlPP::SConfig TNAClientREST::ServiceConfig(const std::string& caPath)
{
    return ServiceRequests::ServiceConfig(caPath);
}

TNAClientREST::TNAClientREST()
    : CurlPP(ServiceConfig("/etc/ssl/certs/")), logClient_(std::make_shared<Log::LogClientProxy>("TNAClientREST"))
{
}

TNAClientREST::~TNAClientREST()
{
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the program, so it is joined first.
    StopGetIotTags();
}

void TNAClientREST::SetBaseUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(transferMutex_);
    baseUrl_ = url;
}

void TNAClientREST::SetRequestTimeout(long seconds)
{
    std::lock_guard<std::mutex> lock(transferMutex_);
    requestTimeout_ = seconds;
}

void TNAClientREST::SetCaPath(const std::string& caPath)
{
    // The lock keeps the curl client from being set up anew in the middle of a transfer; the call
    // waits until a running one is over.
    std::lock_guard<std::mutex> lock(transferMutex_);
    Initialize(ServiceConfig(caPath));
}

void TNAClientREST::SetRESTLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    logClient_ = std::move(logClient);
}

void TNAClientREST::LogWarning(const std::string& message)
{
    std::shared_ptr<Log::ILogClient> logClient;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        // The copy lets the log call run without logMutex_ and keeps the log client alive if
        // another thread replaces it meanwhile. A null log client turns logging off.
        logClient = logClient_;
    }
    if (logClient) {
        logClient->Log(message, Log::LogLevel::WARN);
    }
}

Request TNAClientREST::BuildRequest(Request::TRequestMethod method, const std::string& path, const std::string& body)
{
    std::string url;
    long timeout = 0;
    {
        // The lock is held only to copy the settings. Transfer() and Exchange() take the same
        // non-recursive mutex afterwards, so none of these may be called with it held.
        std::lock_guard<std::mutex> lock(transferMutex_);
        url = baseUrl_ + path;
        timeout = requestTimeout_;
    }
    return ServiceRequests::Build(method, url, GetAuthorizationToken(), timeout, body);
}

// Lets a failed transfer throw, which GetIotTags() relies on for its retry; Exchange() returns the
// failure as an answer instead.
Response TNAClientREST::Transfer(Request& request)
{
    std::lock_guard<std::mutex> lock(transferMutex_);
    return Send(request);
}

SAnswer TNAClientREST::Exchange(Request& request)
{
    std::lock_guard<std::mutex> lock(transferMutex_);
    return ServiceRequests::Exchange(*this, request);
}

// Calls no handler, unlike PostIotActivity(): the caller gets the whole answer, including a failed
// transfer, and decides what to do with the punch.
SAnswer TNAClientREST::SendActivity(const TagPunch& punch)
{
    Request request = BuildRequest(Request::POST, ServiceRequests::kActivityPath, ServiceRequests::ActivityBody(punch));
    return Exchange(request);
}

std::string TNAClientREST::ActivityUrl()
{
    std::lock_guard<std::mutex> lock(transferMutex_);
    return baseUrl_ + ServiceRequests::kActivityPath;
}

// Reports the outcome to the handlers and returns the HTTP status, or 0 when the transfer brought
// none.
long TNAClientREST::PostIotActivity(const TagPunch& punch)
{
    Request request = BuildRequest(Request::POST, ServiceRequests::kActivityPath, ServiceRequests::ActivityBody(punch));
    const std::string url = GetUrl(request);
    const SAnswer answer = Exchange(request);
    if (answer.kind != EAnswerKind::Status) {
        OnFatal("Request `PostIotActivity` failed with exception:" + answer.detail);
        return 0;
    }
    // The code as the service sent it, also one without a reason text.
    const Response::TStatus status{answer.status, Response::ReasonText(answer.status)};
    // Integer division picks the class of the status: 201 gives 2 and 404 gives 4, while 302 and
    // 503 end in the default branch.
    switch (answer.status / 100) {
    case 2: {
        rapidjson::Document document;
        document.Parse(answer.body.c_str(), answer.body.size());
        if (document.HasParseError()) {
            OnError(url, status, "Failed to parse body: " + answer.body);
        }
        // The punch was taken whatever the body says, so OnActivitySent() follows even after a
        // parse error, then with an empty direction. {"direction":"IN"} reports "IN".
        std::string direction;
        if (!document.HasParseError() && document.IsObject() && document.HasMember("direction") &&
            document["direction"].IsString()) {
            direction = document["direction"].GetString();
        }
        OnActivitySent(direction);
        break;
    }
    case 4:
        OnError(url, status, answer.body);
        break;
    default:
        OnFatal("Request `PostIotActivity` failed with status code: " + std::to_string(answer.status));
        break;
    }
    return answer.status;
}

bool TNAClientREST::PutIotScans(const std::vector<TagPunch>& punches)
{
    // With nothing to send the call succeeds without a request.
    if (punches.empty()) {
        return true;
    }
    Request request = BuildRequest(Request::PUT, ServiceRequests::kScansPath, ServiceRequests::ScansBody(punches));
    const std::string url = GetUrl(request);
    const SAnswer answer = Exchange(request);
    if (answer.kind != EAnswerKind::Status) {
        OnFatal("Request `PutIotScans` failed with exception:" + answer.detail);
        return false;
    }
    // Only status 200 counts as success here. A 401 goes to OnError() with the body, and other
    // statuses go to OnFatal().
    if (answer.status == 200) {
        return true;
    }
    if (answer.status == 401) {
        OnError(url, Response::TStatus{answer.status, Response::ReasonText(answer.status)}, answer.body);
    } else {
        OnFatal("Request `PutIotScans` failed with status code: " + std::to_string(answer.status));
    }
    return false;
}

// Collects the identifiers of all pages first and reports them in one call, so a failure on a
// later page never hands over half a list. A bad status or an unreadable body ends the fetch
// without a retry; only an exception schedules another one.
void TNAClientREST::GetIotTags()
{
    try {
        std::vector<std::string> collected;
        // The page count is known only after the first answer. If that answer gives none, pages
        // stays -1, the test 1 < -1 fails and the loop ends after one page. With totalPages 3,
        // pages 0, 1 and 2 are fetched.
        long pages = -1;
        long page = 0;
        do {
            const std::string path =
                ReplaceAll(ReplaceAll("/iot/tags?page=%PAGE%&size=%SIZE%", "%PAGE%", std::to_string(page)), "%SIZE%",
                           std::to_string(kTagsPageSize));
            Request request = BuildRequest(Request::GET, path, "");
            const std::string url = GetUrl(request);
            const Response response = Transfer(request);
            const Response::TStatus status = response.GetStatusCode();
            const std::string& body = response.GetBody();
            if (status.code == 401 || status.code == 404) {
                OnError(url, status, body);
                return;
            }
            if (status.code != 200) {
                OnFatal("Request `GetIotTags` failed with status code: " + std::to_string(status.code));
                return;
            }
            rapidjson::Document document;
            document.Parse(body.c_str(), body.size());
            if (document.HasParseError()) {
                OnError(url, status, "Failed to parse body: " + body);
                return;
            }
            bool emptyPage = true;
            bool full = false;
            if (document.IsObject() && document.HasMember("content") && document["content"].IsArray()) {
                for (const auto& tag : document["content"].GetArray()) {
                    // Entries that are not strings are skipped, so a page holding nothing else
                    // counts as empty.
                    if (!tag.IsString()) {
                        continue;
                    }
                    emptyPage = false;
                    // The cap is tested before adding, so a list of exactly kMaxTags identifiers
                    // is taken whole and without a warning.
                    if (collected.size() >= kMaxTags) {
                        LogWarning("Tag list longer than " + std::to_string(kMaxTags) + " identifiers; rest ignored.");
                        full = true;
                        break;
                    }
                    collected.emplace_back(tag.GetString(), tag.GetStringLength());
                }
            }
            if (document.IsObject() && document.HasMember("first") && document["first"].IsBool() &&
                document["first"].GetBool() && document.HasMember("totalPages") && document["totalPages"].IsInt64()) {
                pages = document["totalPages"].GetInt64();
                if (pages > kMaxTagPages) {
                    LogWarning("Tag list of " + std::to_string(pages) + " pages; only " + std::to_string(kMaxTagPages) +
                               " are fetched.");
                    pages = kMaxTagPages;
                }
            }
            // A page without identifiers ends the list, whatever the count
            // said; so does reaching the identifier cap.
            if (emptyPage || full) {
                break;
            }
            ++page;
        } while (page < pages);
        // An empty result is not reported, so the handler hears nothing when the service lists no
        // identifiers.
        if (!collected.empty()) {
            OnUpdateAllowedTags(collected);
        }
    } catch (const Exception& error) {
        OnFatal(std::string("Request `GetIotTags` failed with exception:") + error.what() + ". Rescheduling.");
        // Works on the worker thread too, because TagListWorker() lets go of tagListMutex_ before
        // it calls this method.
        ScheduleGetIotTags(kTagsRetryDelayMs);
    } catch (...) {
        OnFatal("Request `GetIotTags` failed with unknown exception. Rescheduling.");
        ScheduleGetIotTags(kTagsRetryDelayMs);
    }
}

// There is one deadline, and a new call replaces it, whether earlier or later: 5000 ms followed at
// once by 1000 ms gives one fetch after about a second. The worker thread is created on the first
// call. After StopGetIotTags() the call does nothing.
void TNAClientREST::ScheduleGetIotTags(unsigned ms)
{
    std::lock_guard<std::mutex> lock(tagListMutex_);
    if (tagListStopping_) {
        return;
    }
    tagListDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!tagListWorker_.joinable()) {
        tagListWorker_ = std::thread([this] { TagListWorker(); });
    }
    tagListWake_.notify_all();
}

void TNAClientREST::StopGetIotTags()
{
    {
        std::lock_guard<std::mutex> lock(tagListMutex_);
        tagListStopping_ = true;
        tagListDue_.reset();
    }
    tagListWake_.notify_all();
    // The join is done without tagListMutex_, which the worker needs in order to see the stop
    // flag, and it waits for a running fetch to end. A thread cannot join itself, so a call from
    // the worker only sets the flag.
    if (tagListWorker_.joinable() && tagListWorker_.get_id() != std::this_thread::get_id()) {
        tagListWorker_.join();
    }
}

void TNAClientREST::TagListWorker()
{
    // Thread names are at most 15 characters.
    ::pthread_setname_np(::pthread_self(), std::string(kTagListTimerName).substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(tagListMutex_);
    while (!tagListStopping_) {
        if (!tagListDue_) {
            tagListWake_.wait(lock);
            continue;
        }
        // A copy is needed because the wait releases the mutex, and tagListDue_ may be moved or
        // cleared meanwhile.
        const auto due = *tagListDue_;
        if (tagListWake_.wait_until(lock, due) != std::cv_status::timeout && std::chrono::steady_clock::now() < due) {
            continue;  // woken early: stopped, or the deadline moved
        }
        // Even after a time-out the deadline may have changed before the mutex was taken again, so
        // the fetch runs only if it is still the one waited for.
        if (tagListStopping_ || !tagListDue_ || *tagListDue_ != due) {
            continue;
        }
        // Cleared before the fetch, not after it, so that a retry scheduled during the fetch is
        // kept for the next round.
        tagListDue_.reset();
        lock.unlock();
        try {
            GetIotTags();
        } catch (const std::exception& error) {
            // An exception that left the thread function would end the program, so whatever
            // GetIotTags() or a handler lets out is logged here.
            LogWarning(std::string(kTagListTimerName) + ": " + error.what());
        } catch (...) {
            LogWarning(std::string(kTagListTimerName) + ": unknown exception");
        }
        lock.lock();
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
