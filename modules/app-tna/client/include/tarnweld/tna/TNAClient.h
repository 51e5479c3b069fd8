#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/base/Timer.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/Buzzer.h"
#include "tarnweld/tna/Led.h"
#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/TNAClientREST.h"
#include "tarnweld/tna/TNAClientSIO.h"
#include "tarnweld/transport/rest/CurlPP.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Decides what becomes of every tag punch: registered with the service (REST
// or Socket.IO), decided locally against the allowed list and backed up while
// the service cannot be reached, and signalled with the buzzer and the LED.
// Keeps the gateway authorized, the allowed list current and uploads backups.
//
// Threads: the application's punch queue thread (HandleTagScan,
// ExpireHeldTagScans), the Socket.IO thread (every event and connection
// callback), the authorization, backup and tag-list timer threads. Mode and
// registration interface are atomics; the allowed list, the storage set-up,
// the held Socket.IO punches and the timers each have their own mutex.
class TNAClient : public TNAClientSIO,
                  public TNAClientREST,
                  public Buzzer,
                  public Led,
                  private Log::LogClientProxy,
                  public std::enable_shared_from_this<TNAClient> {
public:
    enum Mode : int { Offline = 0, Online = 1 };
    enum UsedRegistrationApi : int { Rest = 0, SocketIo = 1 };

    class ActivityRegistrationException : public Exception {
    public:
        ActivityRegistrationException() : Exception("AppTNAException", "activity registration failed!") {}
    };

    static constexpr unsigned kLedBlinkPeriodMs = 250;
    static constexpr unsigned kAuthorizationRetryMs = 5000;
    static constexpr const char* kDefaultTagsListDirectory = "/tmp/tna_tags_list/";
    static constexpr const char* kTagsListFileName = "tags_list.dat";
    static constexpr const char* kAuthorizationTimerName = "AuthorizationTimer";
    static constexpr const char* kBackupTimerName = "BackupTimer";

    TNAClient();
    ~TNAClient() override;

    TNAClient(const TNAClient&) = delete;
    TNAClient& operator=(const TNAClient&) = delete;

    // Set-up, before Connect().
    void SetupLedName(const std::string& name);
    void SetupTNARestServiceURL(const std::string& url);
    void SetupTNASocketIoServiceURL(const std::string& url);
    // The key that the backup and the tag list are encrypted with; needed
    // before SetupBackupStorage and before a tag list is read or saved.
    void SetupStorageKey(const std::string& key);
    // Creates the backup storage for the path. Throws the storage's
    // exception for a key that is not usable.
    void SetupBackupStorage(const std::string& path);
    // Takes the directory and reads the list stored there.
    void SetupTagsListStoragePath(const std::string& path);
    void SetupBackupTimerInterval(unsigned seconds);
    void SetupActivityRegistrationApi(UsedRegistrationApi api);
    // For the REST exchange, the backup upload and the wait for a Socket.IO
    // answer.
    void SetRequestTimeout(long seconds);
    // The CA directory that the service is verified against.
    void SetCaPath(const std::string& caPath);

    // One punch from the application's queue. Throws
    // ActivityRegistrationException when the punch must be retried.
    void HandleTagScan(const TagPunch& punch);
    void BuzzerSignalTagScan();
    void UpdateAuthorizationToken(const std::vector<std::uint8_t>& raw);
    // The same for raw bytes in a text: both the REST and the Socket.IO
    // token take its Base64 form.
    void UpdateAuthorizationToken(const std::string& raw) override;

    // Backs up the punches sent as "tag.scan" that got no answer within the
    // request time-out. Called regularly by the application.
    void ExpireHeldTagScans();
    // Backs up every punch still waiting for its Socket.IO answer (at
    // shutdown, after Disconnect()).
    void BackupHeldTagScans();
    // Saves the punch in the backup storage; false when it could not be kept.
    bool BackupData(const TagPunch& punch);

    // The upload of the backups, as the backup timer runs it.
    void BackupHandler();

    Mode GetMode() const { return mode_; }
    // Punches sent as "tag.scan" still waiting for their answer.
    std::size_t GetHeldTagScanCount();
    UsedRegistrationApi GetRegistrationApi() const { return registrationApi_; }
    std::vector<std::string> GetAllowedTags();
    std::string GetTagsListDirectory();

    // Connection, message and REST handlers.
    void OnConnectionEstablished() override;
    void OnConnectionClosed() override;
    void OnConnectionDropped() override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnReconnectScheduled() override;
    void OnReconnectAttempt() override;
    void OnFail() override;

    void ErrorCallback(const std::string& message) override;
    void AuthorizedCallback() override;
    void ExceptionCallback(ExceptionCode code, const std::string& message, const std::string& uuid) override;
    void OnUnauthorizedException() override;
    void TagScanProcessedCallback(const Direction& direction) override;
    void TagScanErrorCallback() override;
    void UpdateTagsCallback() override;

    void OnUpdateAllowedTags(const std::vector<std::string>& tags) override;
    void OnActivitySent(const std::string& direction) override;
    void OnError(const std::string& url, const Transport::HTTP::Response::TStatus& status,
                 const std::string& body) override;
    void OnFatal(const std::string& message) override;

private:
    struct SHeldTagScan {
        TagPunch punch;
        std::chrono::steady_clock::time_point sent;
    };

    void HandleOnline(const TagPunch& punch);
    void HandleOffline(const TagPunch& punch);
    void HandleNoAuth(const TagPunch& punch);
    void PerformRESTTransfer(const TagPunch& punch);
    void ReportRegistered(const SAnswer& answer);
    void PerformSIOTransfer(const TagPunch& punch);
    // The oldest held punch, answered now; false when none was held.
    bool ReleaseHeldTagScan();
    void BackupOrThrow(const TagPunch& punch);

    void ScheduleAuthorization();
    void PerformAuthorization();
    void SetOnlineMode();
    void SetOfflineMode();
    void SetupBackupHandleTimer();
    void CancelTimer(std::unique_ptr<Timer>& timer);
    void UploadBackupData();
    // One PUT of the punches.
    SAnswer UploadScans(const std::vector<TagPunch>& punches);
    // Sends the backups as the answers allow (ServiceAnswer's table): split
    // when the service asks for less, one by one when it refuses a batch,
    // and the pass ends at the first answer that keeps them.
    void UploadBatches(BackupStorage& storage, const std::vector<BackupStorage::TBackup>& backups);
    void RemoveBackups(BackupStorage& storage, const std::vector<BackupStorage::TBackup>& backups);
    void QuarantineBackup(const BackupStorage::TBackup& backup);

    void LoadStoredTagsList();
    void SaveTagsList(const std::vector<std::string>& tags);

    void BuzzerSignalEntrance();
    void BuzzerSignalLeave();
    void BuzzerSignalNoAccess();
    void BuzzerSignalNoAuth();
    void BuzzerSignalNoSync();
    void LedSignalNoAuthorization();
    void LedSignalAuthorizationFailed();
    void LedSignalAuthorized();
    void LedSignalConnectionLost();
    void LedSignalDisconnected();

    std::atomic<Mode> mode_{Offline};
    std::atomic<UsedRegistrationApi> registrationApi_{Rest};
    std::atomic<unsigned> backupSendIntervalS_{60};
    std::atomic<long> requestTimeoutS_{TNAClientREST::kDefaultRequestTimeout};

    std::mutex allowedTagsMutex_;
    std::vector<std::string> allowedTags_;  // guarded by allowedTagsMutex_

    // Set up by the application before the client runs; read by every thread.
    std::mutex storageMutex_;
    std::string storageKey_;                        // guarded by storageMutex_
    std::string tagsListDirectory_;                 // guarded by storageMutex_
    std::shared_ptr<BackupStorage> backupStorage_;  // guarded by storageMutex_

    // Punches emitted as "tag.scan", oldest first, until their answer.
    std::mutex heldMutex_;
    std::deque<SHeldTagScan> held_;  // guarded by heldMutex_

    // Cancelling a timer joins its thread: never done from its own callback.
    std::mutex timersMutex_;
    std::unique_ptr<Timer> authorizationTimer_;  // guarded by timersMutex_
    std::unique_ptr<Timer> backupTimer_;         // guarded by timersMutex_

    // One upload at a time, on its own libcurl handle so that it never waits
    // for a punch's POST.
    std::mutex backupMutex_;
    Transport::REST::CurlPP uploader_;  // used under backupMutex_
    std::string restUrl_;               // set up before the client runs
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
