#include "tarnweld/tna/BackupUploader.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "tarnweld/tna/ServiceRequests.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;
using Transport::HTTP::Request;

constexpr unsigned BackupUploader::kMaxBackOffSteps;
constexpr std::chrono::seconds BackupUploader::kLongestPause;

BackupUploader::BackupUploader(PunchJournal& journal, ServiceSession& session, TTokenSource token,
                               std::shared_ptr<Log::ILogClient> log)
    : journal_(journal),
      session_(session),
      token_(std::move(token)),
      log_(std::move(log)),
      client_(ServiceRequests::ServiceConfig("/etc/ssl/certs/"))
{
}

BackupUploader::~BackupUploader()
{
    Stop();
}

void BackupUploader::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

void BackupUploader::SetBaseUrl(const std::string& url)
{
    std::string base = url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    url_ = base + ServiceRequests::kScansPath;
}

void BackupUploader::SetTimeout(long seconds)
{
    timeoutS_ = seconds;
}

void BackupUploader::SetCaPath(const std::string& caPath)
{
    client_.Initialize(ServiceRequests::ServiceConfig(caPath));
}

// Zero is raised to one second, because with a zero interval the next pass would be due at once
// and Run would spin. A pass already scheduled keeps its time.
void BackupUploader::SetInterval(unsigned seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = std::chrono::seconds(std::max(seconds, 1u));
}

// The first pass comes a full interval after the start. A second call does nothing, and neither
// does a call after Stop, since stopping_ stays set.
void BackupUploader::Start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || stopping_) {
        return;
    }
    nextPass_ = std::chrono::steady_clock::now() + interval_;
    thread_ = std::thread([this] { Run(); });
}

void BackupUploader::Stop()
{
    {
        // Set under the mutex so that Run cannot check the flag, miss the notification and then
        // sleep on. The lock must be gone before the join, as Run needs it to see the flag.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    client_.Abort();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BackupUploader::Restart()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failedPasses_ = 0;
        nextPass_ = std::chrono::steady_clock::now() + interval_;
    }
    wake_.notify_all();
}

std::chrono::milliseconds BackupUploader::CurrentPause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Doubles the interval for each failed pass up to the step limit: 60 s after two failures
    // gives 60 * 4 = 240 s, if both limits allow it. An interval longer than kLongestPause is its
    // own cap, so the pause is never shorter than the interval. Takes mutex_, so the caller must
    // not hold it.
    const auto backedOff = interval_ * (1u << std::min(failedPasses_, kMaxBackOffSteps));
    const auto longest = std::max<std::chrono::seconds>(interval_, kLongestPause);
    return std::min<std::chrono::milliseconds>(backedOff, longest);
}

void BackupUploader::Run()
{
    ::pthread_setname_np(::pthread_self(), "TNA backup");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto retry = journal_.NextRetry();
            const auto until = retry ? std::min(*retry, nextPass_) : nextPass_;
            wake_.wait_until(lock, until,
                             [this, until] { return stopping_ || std::chrono::steady_clock::now() >= until; });
            if (stopping_) {
                return;
            }
        }
        try {
            journal_.RetryWrites();
            bool due = false;
            {
                // The wake-up may have been for a write retry only, or Restart may have moved the
                // pass later during the wait, so the time is checked again.
                std::lock_guard<std::mutex> lock(mutex_);
                due = std::chrono::steady_clock::now() >= nextPass_;
            }
            if (due) {
                // Nothing goes up while the service has not authorized the
                // gateway; the clock goes on.
                if (session_.IsOnline()) {
                    RunPass();
                }
                // Read after the pass, so a failure just counted already lengthens this pause, and
                // before the lock, because CurrentPause takes the same mutex. The pause runs from
                // the end of the pass.
                const auto pause = CurrentPause();
                std::lock_guard<std::mutex> lock(mutex_);
                nextPass_ = std::chrono::steady_clock::now() + pause;
            }
        } catch (const std::exception& error) {
            // Nothing may end the thread: a bad file or a failed upload only
            // postpones the rest to the next pass.
            Log(std::string("Error occured while handling backup data: ") + error.what(), Level::ERROR);
            // Without a new time the pass would still be due and the loop would retry at once. The
            // failure count is left alone here.
            std::lock_guard<std::mutex> lock(mutex_);
            nextPass_ = std::chrono::steady_clock::now() + interval_;
        }
    }
}

void BackupUploader::RunPass()
{
    std::lock_guard<std::mutex> pass(passMutex_);
    const std::vector<PunchJournal::SEntry> backlog = journal_.Backlog();
    if (backlog.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        failedPasses_ = 0;
        return;
    }
    Log("Loaded " + std::to_string(backlog.size()) + " backup items.", Level::INFO);
    std::string result;
    const bool completed = Upload(backlog, result);
    std::lock_guard<std::mutex> lock(mutex_);
    lastUpload_.time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    lastUpload_.result = result;
    if (completed) {
        failedPasses_ = 0;
    } else {
        ++failedPasses_;
    }
}

BackupUploader::SLastUpload BackupUploader::LastUpload()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUpload_;
}

bool BackupUploader::Upload(const std::vector<PunchJournal::SEntry>& backlog, std::string& result)
{
    std::size_t sent = 0;
    std::size_t refused = 0;
    const auto summary = [&sent, &refused] {
        std::string text = std::to_string(sent) + " sent";
        if (refused > 0) {
            text += ", " + std::to_string(refused) + " refused";
        }
        return text;
    };
    // Batches still to send, the next one at the back.
    std::vector<TBatch> pending{backlog};
    const auto pushInOrder = [&pending](std::vector<TBatch> parts) {
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    while (!pending.empty()) {
        const TBatch batch = std::move(pending.back());
        pending.pop_back();
        const SAnswer answer = Send(batch);
        const SVerdict verdict = Judge(EExchange::Upload, answer);
        switch (verdict.outcome) {
        case EOutcome::Done:
            // Exactly the punches that this upload carried; one kept
            // meanwhile waits for the next pass.
            for (const auto& entry : batch) {
                journal_.Remove(entry.id);
            }
            sent += batch.size();
            break;
        case EOutcome::Refused:
            if (batch.size() == 1) {
                journal_.Quarantine(batch.front().id);
                ++refused;
            } else {
                // Which punch the service refuses shows only when it is sent alone.
                Log("Backup batch refused. Sending the items one by one.", Level::WARN);
                std::vector<TBatch> singles;
                for (const auto& entry : batch) {
                    singles.push_back({entry});
                }
                pushInOrder(std::move(singles));
            }
            break;
        case EOutcome::Split:
            if (batch.size() == 1) {
                Log("Backup item " + batch.front().punch.ToString() + " too large for the service. Kept.",
                    Level::ERROR);
            } else {
                const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
                pushInOrder({TBatch(batch.begin(), middle), TBatch(middle, batch.end())});
            }
            break;
        case EOutcome::Keep:
            if (verdict.reauthorize) {
                session_.ScheduleAuthorization();
            }
            Log("Backup has been kept (" + std::string(verdict.meaning) + ").", Level::WARN);
            result = (sent + refused > 0 ? summary() + ", rest " : std::string()) + "kept (" + verdict.meaning + ")";
            return false;
        }
    }
    result = summary();
    return true;
}

// Asks for the token on each request, so a token renewed between two batches is used for the next.
// It only logs failures; Upload decides what happens to the batch.
SAnswer BackupUploader::Send(const TBatch& batch)
{
    std::vector<TagPunch> punches;
    punches.reserve(batch.size());
    for (const auto& entry : batch) {
        punches.push_back(entry.punch);
    }
    Request request =
        ServiceRequests::Build(Request::PUT, url_, token_(), timeoutS_, ServiceRequests::ScansBody(punches));
    const SAnswer answer = ServiceRequests::Exchange(client_, request);
    if (answer.kind != EAnswerKind::Status) {
        Log("Error occured while sending backup data! Backup has ben kept. " + answer.detail, Level::ERROR);
    } else if (answer.status / 100 != 2) {
        std::string line = "Upload of " + std::to_string(punches.size()) +
                           " backup items answered with status code: " + std::to_string(answer.status);
        if (!answer.body.empty()) {
            line += "\n\tbody:\t" + answer.body;
        }
        Log(line, Level::ERROR);
    }
    return answer;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
