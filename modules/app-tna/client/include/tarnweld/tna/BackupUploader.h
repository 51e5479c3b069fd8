#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/PunchJournal.h"
#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/ServiceSession.h"
#include "tarnweld/transport/rest/CurlPP.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Sends the journal's backlog (kept punches, and the files of earlier runs)
// to the service with PUT /iot/scans, every backup send interval while the
// gateway is online. The answer table decides: done punches leave the
// journal, a batch refused as malformed goes again one by one and the punch
// refused alone is quarantined, a batch too large is halved, and any other
// answer keeps everything and ends the pass. Passes that end that way are
// spaced further apart (back-off), up to kMaxBackOffSteps doublings of the
// interval and never beyond kLongestPause unless the interval itself is
// longer. The same thread writes again the punches the journal holds in
// memory, at the journal's own back-off, online or not.
//
// Threads: its own thread; RunPass on the caller's (tests). One pass at a
// time (passMutex_).
class BackupUploader {
public:
    using TTokenSource = std::function<std::string()>;

    static constexpr unsigned kMaxBackOffSteps = 3;
    static constexpr std::chrono::seconds kLongestPause{300};

    BackupUploader(PunchJournal& journal, ServiceSession& session, TTokenSource token,
                   std::shared_ptr<Log::ILogClient> log);
    ~BackupUploader();

    BackupUploader(const BackupUploader&) = delete;
    BackupUploader& operator=(const BackupUploader&) = delete;

    // Set-up, before Start().
    void SetBaseUrl(const std::string& url);
    void SetTimeout(long seconds);
    void SetCaPath(const std::string& caPath);
    void SetInterval(unsigned seconds);

    void Start();
    void Stop();
    // Online now: the next pass comes one interval from now, without back-off.
    void Restart();

    // One pass now, online or not (tests, and the thread when online).
    void RunPass();
    std::chrono::milliseconds CurrentPause();

    // The last pass that had something to send: when it ended (seconds since
    // the epoch, 0 before the first) and what came of it ("2 sent", "kept
    // (no answer)", ...).
    struct SLastUpload {
        std::int64_t time = 0;
        std::string result;
    };
    SLastUpload LastUpload();

private:
    using TBatch = std::vector<PunchJournal::SEntry>;

    void Run();
    // False when the pass ended with everything left kept; result says what
    // came of the pass.
    bool Upload(const std::vector<PunchJournal::SEntry>& backlog, std::string& result);
    SAnswer Send(const TBatch& batch);
    void Log(const std::string& message, Log::LogLevel::ELogLevel level);

    PunchJournal& journal_;
    ServiceSession& session_;
    const TTokenSource token_;
    const std::shared_ptr<Log::ILogClient> log_;
    std::string url_;                 // set before Start()
    long timeoutS_ = 20;              // set before Start()
    Transport::REST::CurlPP client_;  // used under passMutex_

    std::mutex passMutex_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::seconds interval_{60};                 // guarded by mutex_
    unsigned failedPasses_ = 0;                         // guarded by mutex_
    std::chrono::steady_clock::time_point nextPass_{};  // guarded by mutex_
    bool stopping_ = false;                             // guarded by mutex_
    SLastUpload lastUpload_;                            // guarded by mutex_
    std::thread thread_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
