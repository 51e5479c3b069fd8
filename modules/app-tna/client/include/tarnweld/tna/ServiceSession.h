#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/base/Timer.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/Indicators.h"
#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/TNAClientREST.h"
#include "tarnweld/tna/TNAClientSIO.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The gateway's standing with the service: the Socket.IO connection, the
// authorization (retried every 5 s until the service says "authorized"),
// the mode (online once authorized, offline when the connection goes), and
// the list of allowed tags (fetched over REST when authorized and on
// "update.tags", kept in tags_list.dat for the offline decisions). It tells
// the pipeline what changed through its listener, and shows the connection
// on the LED.
//
// Threads: the Socket.IO client's thread (every event and connection
// callback), the authorization timer, the tag-list worker, and any thread
// asking about the mode or the list. Mode is atomic; the allowed list, the
// storage settings and the timer each have their mutex.
class ServiceSession : public TNAClientSIO {
public:
    enum class EMode { Offline = 0, Online = 1 };
    enum class EListDecision { Empty, Allowed, NotAllowed };

    struct SListener {
        std::function<void()> online;                       // authorized: the backlog may go
        std::function<void(bool up)> connection;            // the namespace socket opened or closed
        std::function<void(const SAnswer&)> tagScanAnswer;  // "tag.scan.processed" / "tag.scan.error"
    };

    static constexpr unsigned kAuthorizationRetryMs = 5000;
    static constexpr const char* kDefaultTagsListDirectory = "/tmp/tna_tags_list/";
    static constexpr const char* kTagsListFileName = "tags_list.dat";
    static constexpr const char* kAuthorizationTimerName = "AuthorizationTimer";

    ServiceSession(Indicators& indicators, std::shared_ptr<Log::ILogClient> log);
    ~ServiceSession() override;

    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Set-up, before Connect().
    void SetListener(SListener listener);
    void SetRestBaseUrl(const std::string& url);
    void SetRequestTimeout(long seconds);
    void SetCaPath(const std::string& caPath);
    void SetStorageKey(const std::string& key);
    // Takes the directory and reads the list stored there.
    void SetTagsListDirectory(const std::string& directory);
    // Both tokens (REST header and Socket.IO authorization) from the raw frame.
    void UpdateToken(const std::string& raw);
    std::string RestToken();

    EMode GetMode() const { return mode_; }
    bool IsOnline() const { return mode_ == EMode::Online; }
    // Authorized now, or holding a list from an earlier authorization.
    bool CanDecide();
    EListDecision Check(const std::string& tagId);
    std::vector<std::string> GetAllowedTags();
    std::string GetTagsListDirectory();

    // Blinks blue and asks the service every 5 s until it authorizes.
    void ScheduleAuthorization();
    // Emits "tag.scan"; false when there is no connection to emit on.
    bool EmitTagScan(const TagPunch& punch);

    // Socket.IO handlers.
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

private:
    // The tag list's REST exchange, reporting to the session.
    class TagList : public TNAClientREST {
    public:
        explicit TagList(ServiceSession& session) : session_(session) {}
        ~TagList() override { StopGetIotTags(); }
        void OnUpdateAllowedTags(const std::vector<std::string>& tags) override;
        void OnActivitySent(const std::string&) override {}
        void OnError(const std::string& url, const Transport::HTTP::Response::TStatus& status,
                     const std::string& body) override;
        void OnFatal(const std::string& message) override;

    private:
        ServiceSession& session_;
    };

    void Log(const std::string& message, Log::LogLevel::ELogLevel level);
    void PerformAuthorization();
    void SetOnlineMode();
    void SetOfflineMode();
    void CancelAuthorizationTimer();
    void ConnectionLost();
    void LoadStoredTagsList();
    void SaveTagsList(const std::vector<std::string>& tags);
    void UpdateAllowedTags(const std::vector<std::string>& tags);

    Indicators& indicators_;
    const std::shared_ptr<Log::ILogClient> log_;
    SListener listener_;  // set up before Connect()
    std::unique_ptr<TagList> tagList_;

    std::atomic<EMode> mode_{EMode::Offline};

    std::mutex allowedTagsMutex_;
    std::vector<std::string> allowedTags_;  // guarded by allowedTagsMutex_

    std::mutex storageMutex_;
    std::string storageKey_;         // guarded by storageMutex_
    std::string tagsListDirectory_;  // guarded by storageMutex_

    // Cancelling a timer joins its thread: never done from its own callback.
    std::mutex timerMutex_;
    std::unique_ptr<Timer> authorizationTimer_;  // guarded by timerMutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
