#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/BackupUploader.h"
#include "tarnweld/tna/Indicators.h"
#include "tarnweld/tna/PunchJournal.h"
#include "tarnweld/tna/PunchSender.h"
#include "tarnweld/tna/Registration.h"
#include "tarnweld/tna/ServiceSession.h"
#include "tarnweld/tna/TagPunch.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The punch pipeline of the time-and-attendance application, top to bottom:
//
//   Accept(punch)       the application's worker thread: the punch is written
//                       to the journal (write-ahead, the backup directory)
//                       before anything is sent, then the sender is woken.
//   PunchSender         its thread "TNA punches": takes each new punch once,
//                       registers it (REST or Socket.IO) when online or
//                       decides on it offline; the answer table says done,
//                       refused (both leave the journal) or kept (backlog).
//   BackupUploader      its thread "TNA backup": every backup interval while
//                       online, the backlog goes up in PUT /iot/scans; back-off
//                       after failed passes; punches held in memory (disk
//                       failing) are written again.
//   Indicators          threads "TNA buzzer" and "TNA led": signals queued by
//                       the parts above, played without holding them.
//   ServiceSession      the Socket.IO client's thread and the authorization
//                       timer: connection, authorization, mode, allowed tags
//                       (the tag-list worker fetches them).
//
// Each part owns its state behind its own mutex; the parts talk only through
// the journal, the session's listener and the indicators' queues. Nothing
// but the journal's disk write runs on the application's thread. A SIGKILL
// at any moment loses nothing that Accept returned from (unless the disk
// refused it, which is logged); a duplicate is possible where an answer was
// lost: see the module README.
class TNAClient {
public:
    enum Mode : int { Offline = 0, Online = 1 };
    enum UsedRegistrationApi : int { Rest = 0, SocketIo = 1 };

    static constexpr const char* kDefaultTagsListDirectory = ServiceSession::kDefaultTagsListDirectory;

    TNAClient();
    // Every part logs through this client (tests keep the lines).
    explicit TNAClient(std::shared_ptr<Log::ILogClient> log);
    // Stops the threads, then switches the LEDs off through the bus client.
    ~TNAClient();

    TNAClient(const TNAClient&) = delete;
    TNAClient& operator=(const TNAClient&) = delete;

    // Set-up, before Connect().
    void RegisterCommandCallback(DIUbusGatewayConnector::TCommandCallback callback);
    void SetupLedName(const std::string& name);
    void SetupTNARestServiceURL(const std::string& url);
    void SetupTNASocketIoServiceURL(const std::string& url);
    // The key that the backup and the tag list are encrypted with; needed
    // before SetupBackupStorage and SetupTagsListStoragePath.
    void SetupStorageKey(const std::string& key);
    // The journal's directory. Throws the storage's exception for a key that
    // is not usable.
    void SetupBackupStorage(const std::string& path);
    // Takes the directory and reads the list stored there.
    void SetupTagsListStoragePath(const std::string& path);
    void SetupBackupTimerInterval(unsigned seconds);
    void SetupActivityRegistrationApi(UsedRegistrationApi api);
    // For every request and for the wait for a Socket.IO answer.
    void SetRequestTimeout(long seconds);
    // The CA directory that the service is verified against.
    void SetCaPath(const std::string& caPath);
    void SetGPIORoot(const std::string& root);
    // The program (and its first arguments) that calls the system bus, for
    // the LEDs at the very end; "ubus" by default, empty for none.
    void SetBusClient(const std::vector<std::string>& busClient);

    void InitializeBuzzer(bool inverted);
    void SetGatewayDeviceId(const std::string& id);
    void UpdateAuthorizationToken(const std::vector<std::uint8_t>& raw);

    // Starts the pipeline's threads and the Socket.IO connection.
    void Connect();
    void Restarting();
    // Closes the connection (with its 5 s pause) and stops the threads.
    void Disconnect();

    // A new punch (the application's thread): journal, then the sender.
    void Accept(const TagPunch& punch);
    // The same, handled at once on the caller's thread.
    void HandleTagScan(const TagPunch& punch);
    void BuzzerSignalTagScan();
    // The LEDs off now through the hub, while it still carries commands.
    void SwitchLedsOff();

    // One upload pass now, online or not.
    void BackupHandler();

    // What the operator sees of the client; no tag, token or key in it.
    struct SStatus {
        bool connected = false;   // the connection to the service is up
        bool authorized = false;  // the service authorized the gateway (online mode)
        std::size_t punchesWaiting = 0;
        BackupUploader::SLastUpload lastUpload;
    };
    SStatus Status();

    Mode GetMode() const { return session_->IsOnline() ? Online : Offline; }
    UsedRegistrationApi GetRegistrationApi() const { return registrationApi_; }
    std::vector<std::string> GetAllowedTags() { return session_->GetAllowedTags(); }
    std::string GetTagsListDirectory() { return session_->GetTagsListDirectory(); }
    PunchJournal& Journal() { return *journal_; }
    Indicators& Signals() { return *indicators_; }
    SocketIoRegistration& SocketIoAnswers() { return *socketIo_; }

private:
    void Stop();

    const std::shared_ptr<Log::ILogClient> log_;
    std::unique_ptr<Indicators> indicators_;
    std::unique_ptr<PunchJournal> journal_;
    std::unique_ptr<ServiceSession> session_;
    std::shared_ptr<RestRegistration> rest_;
    std::shared_ptr<SocketIoRegistration> socketIo_;
    std::unique_ptr<PunchSender> sender_;
    std::unique_ptr<BackupUploader> uploader_;

    // Set up before Connect().
    UsedRegistrationApi registrationApi_ = Rest;
    std::string storageKey_;
    std::vector<std::string> busClient_{"ubus"};
    // The service's connection as the session last reported it.
    std::atomic<bool> connected_{false};
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
