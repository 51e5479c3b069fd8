/*
 * Sends one punch to the service and returns the outcome as an SAnswer, by an HTTP POST or by a
 * Socket.IO emit. The POST is answered within the call. The emit is answered later through
 * OnAnswer, so Register sleeps until an answer, a closed connection, Cancel or the time-out ends
 * the wait. Those answers carry no id, so a scan that timed out leaves a debt in owed_, and no
 * other scan is emitted until it is paid or the connection changes. mutex_ guards this state.
 */
#include "tarnweld/tna/Registration.h"

#include <algorithm>

#include "tarnweld/tna/ServiceRequests.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;
using Transport::HTTP::Request;

RestRegistration::RestRegistration(TTokenSource token)
    : token_(std::move(token)), client_(ServiceRequests::ServiceConfig("/etc/ssl/certs/"))
{
}

void RestRegistration::SetBaseUrl(const std::string& url)
{
    // The paths start with "/": a base ending in "/" (the default endpoint
    // is "/") would make them start with "//".
    baseUrl_ = url;
    while (!baseUrl_.empty() && baseUrl_.back() == '/') {
        baseUrl_.pop_back();
    }
}

void RestRegistration::SetTimeout(long seconds)
{
    timeoutS_ = seconds;
}

void RestRegistration::SetCaPath(const std::string& caPath)
{
    client_.Initialize(ServiceRequests::ServiceConfig(caPath));
}

SAnswer RestRegistration::Register(const TagPunch& punch)
{
    // token_ is called for each request, so a token updated between two punches is used from the
    // next one on.
    Request request =
        ServiceRequests::Build(Request::POST, Url(), token_(), timeoutS_, ServiceRequests::ActivityBody(punch));
    return ServiceRequests::Exchange(client_, request);
}

SocketIoRegistration::SocketIoRegistration(TEmit emit, std::shared_ptr<Log::ILogClient> log)
    : emit_(std::move(emit)), log_(std::move(log))
{
}

void SocketIoRegistration::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

void SocketIoRegistration::SetTimeout(long seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Values under 1 are raised to 1: a 0 would end the wait before an answer had time to come.
    timeout_ = std::chrono::seconds(std::max<long>(seconds, 1));
}

SAnswer SocketIoRegistration::Register(const TagPunch& punch)
{
    SAnswer notSent;
    notSent.kind = EAnswerKind::NotSent;
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_) {
        notSent.detail = "stopping";
        return notSent;
    }
    if (!connected_) {
        notSent.detail = "no connection";
        return notSent;
    }
    if (owed_ > 0) {
        notSent.detail = "the answer to an earlier tag scan is still due";
        return notSent;
    }
    // Set before the emit: the answer may come before the lock is taken again.
    waiting_ = true;
    answer_.reset();
    lock.unlock();
    const bool sent = emit_(punch);
    lock.lock();
    // A failed emit counts as not sent only if no answer came meanwhile. A connection that closed
    // during the emit has already stored Dropped, and the wait below then returns it at once.
    if (!sent && !answer_) {
        waiting_ = false;
        notSent.detail = "emit failed";
        return notSent;
    }
    // The predicate is tested before sleeping too, so an answer that came during the emit is not
    // missed.
    answered_.wait_for(lock, timeout_, [this] { return answer_.has_value() || cancelled_; });
    waiting_ = false;
    if (answer_) {
        SAnswer answer = std::move(*answer_);
        answer_.reset();
        return answer;
    }
    // Sent and not answered: the answer may still come, and must not be
    // taken for the next punch's.
    ++owed_;
    SAnswer timedOut;
    timedOut.kind = EAnswerKind::TimedOut;
    timedOut.detail = cancelled_ ? "stopping" : "no tag scan answer in time";
    return timedOut;
}

void SocketIoRegistration::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    answered_.notify_all();
}

void SocketIoRegistration::OnAnswer(const SAnswer& answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The debt is paid before anything else: with owed_ at 1, this answer brings it to 0, reaches
    // no punch, and lets Register emit again.
    if (owed_ > 0) {
        --owed_;
        Log("Late answer to an earlier tag scan (" + Describe(answer) + "): its punch stays kept for the upload.",
            Level::WARN);
        return;
    }
    if (waiting_ && !answer_) {
        answer_ = answer;
        answered_.notify_all();
        return;
    }
    Log("Tag scan answer (" + Describe(answer) + ") while no tag scan was waiting: ignored.", Level::WARN);
}

void SocketIoRegistration::OnConnection(bool up)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = up;
    // Cleared on up and down alike: the old connection's answers will not come any more, and a
    // debt left standing would keep Register from emitting.
    owed_ = 0;
    if (!up && waiting_ && !answer_) {
        SAnswer dropped;
        dropped.kind = EAnswerKind::Dropped;
        dropped.detail = "the connection closed before the tag scan's answer";
        answer_ = dropped;
        answered_.notify_all();
    }
}

std::size_t SocketIoRegistration::OwedAnswers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return owed_;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
