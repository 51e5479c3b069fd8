#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/core/AppBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/tna/ReaderReads.h"
#include "tarnweld/tna/TNAClient.h"
#include "tarnweld/tna/TagPunchQueue.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The time-and-attendance application: every tag read by the NFC reader
// becomes a punch, repeated reads are suppressed, and the punches go one by
// one to the TNA client. The secure beacon's frame is the client's
// authorization token; the gateway device drives the LED and "KTR540" stands
// for the buzzer's presence.
class AppTNA : public AppBase {
public:
    static constexpr const char* kSection = "app-tna";
    static constexpr const char* kBleModuleDeviceId = "KTR540";
    static constexpr const char* kGatewayIdPattern = "(^QV[HG][0-9]{3}-[0-9]+$)";
    static constexpr const char* kDefaultLedName = "blue:system";
    static constexpr const char* kDefaultSecureBeaconId = "^[A-Fa-f0-9]+$";
    static constexpr const char* kDefaultSioEndpoint = "/socket.io/";
    static constexpr const char* kDefaultRestEndpoint = "/";
    static constexpr unsigned kDefaultRestTimeoutS = 20;
    static constexpr unsigned kDefaultBackupSendIntervalS = 60;
    static constexpr std::int64_t kDefaultTagDebounceS = 10;

    AppTNA();
    ~AppTNA() override;

    std::string Version() override { return "0.1.1"; }

    // The client's command callback: one device command through the hub.
    void SendDeviceCommandHandler(const Device& device);

protected:
    void Worker() override;
    void HandleDeviceDiscovery(const Device& device) override;
    void HandleDeviceUpdate(const Device& device) override;
    void HandleDeviceLost(const Device& device) override;
    // The stop event: the LEDs go off while the hub still carries commands.
    void HandleServiceStop() override;

private:
    void ReadConfiguration();
    std::string ReadRequiredString(const std::string& key, const std::string& wrongType, const std::string& missing);
    std::string ReadOptionalString(const std::string& key, const std::string& defaultValue,
                                   const std::string& wrongType, const std::string& missing);
    std::string ReadEndpoint(const std::string& key, const std::string& defaultValue, const std::string& emptyText);
    void SetupMatchingPatterns();
    void SetupTNAClient(const std::string& storageKey);
    void ConnectToTNAService();
    void DisconnectFromTNAService();
    void HandleSecureBeaconUpdate(const Device& device);
    void EnqueueTagPunch(const Device& device);
    void OfferTagPunch(const TagPunch& punch);
    // The client's state as status entries for the hub's plug-ins ("service",
    // "authorized", "punches_waiting", "last_upload", "last_upload_result"),
    // at most once a second; worker thread.
    void PublishStatus();

    // Configuration, read on the worker thread before anything else runs.
    std::string ledName_ = kDefaultLedName;
    std::string secureBeaconId_ = kDefaultSecureBeaconId;
    std::string gwDeviceId_ = kGatewayIdPattern;
    bool buzzerInvertedLogic_ = false;
    std::string nfcReaderDeviceId_;
    std::string host_;
    std::string sioEndpoint_ = kDefaultSioEndpoint;
    std::string restEndpoint_ = kDefaultRestEndpoint;
    unsigned restTimeoutS_ = kDefaultRestTimeoutS;
    std::string backupPath_;
    std::string tagsListStoragePath_;
    unsigned backupSendIntervalS_ = kDefaultBackupSendIntervalS;
    std::string activityRegistrationApi_ = "rest";
    std::int64_t tagDebounceS_ = kDefaultTagDebounceS;
    std::string storageKeyFile_;
    std::string gpioRoot_;
    std::string caPath_;
    std::vector<std::string> busClient_{"ubus"};

    // Made, used and released on the worker thread.
    std::shared_ptr<TNAClient> client_;
    bool gatewayIdInitialized_ = false;  // worker thread only
    // Debounce; drained into the client's journal at once, on the worker thread.
    TagPunchQueue queue_;
    ReaderReads readerReads_;                                // worker thread only
    std::chrono::steady_clock::time_point lastPublished_{};  // worker thread only

    std::mutex commandMutex_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
