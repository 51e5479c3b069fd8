#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/ktr540/KTR540Protocol.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

// Drives the KTR540 BLE module through libktr540: one command at a time,
// each sent after the module answered the previous one; received frames go
// to the handlers on this object's own thread.
//
// Each turn (10 ms) the engine handles every frame received since the last
// one. The received frames wait in a bounded queue: when it is full the
// oldest discovery report makes room (a crowded room or an advertising flood
// costs reports, never the answer to a command). A command unanswered after
// its deadline is sent once more, then dropped with an ERROR, so that one
// lost status frame does not hold back every later command.
//
// Threads: the driver's reader thread pushes received frames, the owner's
// thread queues commands (configuration, raw commands), and the engine
// thread drains both queues and runs every callback.
class KTR540 : public Thread, public Log::LogClientProxy {
public:
    using Bytes = std::vector<std::uint8_t>;
    using TDeviceDiscoveredCallback = std::function<void(const std::string& address, std::int8_t rssi, Bytes data)>;
    using TVersionCallback = std::function<void(std::uint16_t protocol, std::uint16_t firmware)>;
    using TBootloaderReadyCallback = std::function<void(std::uint8_t major, std::uint8_t minor)>;
    // Asked for the value when a peer reads a characteristic.
    using TCharacteristicReadCallback = std::function<Bytes(const Bytes& request)>;
    using TCharacteristicWriteCallback = std::function<void(std::uint8_t handle, const Bytes& data)>;
    using TSetCharacteristicValueCallback = std::function<void(std::uint16_t handle)>;
    using TSubscriptionCallback = std::function<void(std::uint16_t handle)>;
    using TResponseFromModuleCallback = std::function<void(const Bytes& data)>;
    using TResponseStatusCallback = std::function<void(std::uint8_t command, std::uint8_t status)>;

    // Received frames queued at most (more only for frames other than
    // discovery reports, up to kHardResponseFactor times as many).
    static constexpr std::size_t kDefaultResponseLimit = 1024;
    static constexpr std::size_t kHardResponseFactor = 4;
    // How long a sent command waits for its answer.
    static constexpr std::chrono::milliseconds kCommandDeadline{2000};

    KTR540();
    ~KTR540() override;
    KTR540(const KTR540&) = delete;
    KTR540& operator=(const KTR540&) = delete;

    // Keeps a copy of the section and opens its port. A port that cannot be
    // opened (absent, e.g. a USB adapter not plugged in yet) is logged at
    // ERROR and opened later by the engine thread, with the back-off of a
    // lost port. Throws Exception("KTR540", ...) for an empty port entry.
    void ReadConfig(const Config& config);
    // Resets the module through the driver and starts the engine thread; with
    // the port not open yet, only starts the thread, which opens it once it
    // appears.
    void StartModule();
    void StopModule();
    void InitializeModule();
    void SetupModuleWorkMode();
    void ResetModule();
    // Queues each command property (decimal id -> bytes) as a raw command;
    // properties that cannot be one are logged at ERROR and skipped.
    void HandleDeviceCommands(const Device& device);

    // Callbacks run on the engine thread and are read there without a lock:
    // register them before StartModule().
    void RegisterOnDeviceDiscoveredCallback(TDeviceDiscoveredCallback callback);
    void RegisterOnVersionCallback(TVersionCallback callback);
    void RegisterOnBootloaderReady(TBootloaderReadyCallback callback);
    void RegisterOnResponseStatusCallback(TResponseStatusCallback callback);
    void RegisterOnCharacteristicReadCallback(TCharacteristicReadCallback callback);
    void RegisterOnCharacteristicWriteCallback(TCharacteristicWriteCallback callback);
    void RegisterOnSetCharacteristicValueCallback(TSetCharacteristicValueCallback callback);
    void RegisterOnSubscribeForNotificationCallback(TSubscriptionCallback callback);
    void RegisterOnResponseFromModuleCallback(TResponseFromModuleCallback callback);

    // Each appends one command to the queue.
    void SendCommandGetVersion();
    void SendCommandStartDiscovery();
    void SendCommandStopDiscovery();
    void SendCommandSetCharacteristicValue(const Bytes& address, const std::string& serviceUuid,
                                           const std::string& characteristicUuid, const Bytes& value);
    void SendCommandSetScanParameters(const KTR540ScanParameters& parameters);
    void SendCommandSetScanFilter(const std::vector<KTR540ScanFilter>& filters);
    void SendCommandClearScanFilters();
    void SendCommandReset();
    void SendCommandSubscribeForNotification(const Bytes& address, const std::string& serviceUuid,
                                             const std::string& characteristicUuid);
    void SendCommandUnsubscribeNotifications();
    void SendCommandBootloaderLoadCurrentApp();
    void SendCommandChangeRoleObserver();
    void SendCommandChangeRoleBroadcaster();
    void SendCommandSetAdvertisingContent(const Bytes& content);
    void SendCommandReadCharacteristicResponse(const Bytes& value);
    void SendComandSetBluetoothAddress(const Bytes& address);
    void SendCommandSetTXPower(std::uint8_t power);
    void SendCommandSetAdvertisingInterval(std::uint16_t interval);
    void SendCommandSetModuleConnectable(bool connectable);

    // On the driver's reader thread. A full queue drops the oldest discovery
    // report (or the new one when it is the only kind left to drop).
    void PushResponseToQueue(const SKTR540Message& message);
    bool PopResponseFromQueue(SKTR540Message& message);
    // Before StartModule(); at least 1.
    void SetResponseQueueLimit(std::size_t limit);
    // A copy of the received frames not yet handled, oldest first.
    std::vector<SKTR540Message> QueuedResponses() const;

    // 16 bytes from hexadecimal text, padded on the left with '0' to 32
    // digits; each group of four digits gives its low byte, then its high
    // byte. Throws Exception("KTR540", ...) for other text.
    static Bytes ConvertUuidString(const std::string& uuid);

    // Observer and broadcaster set-up from the configuration; also used
    // directly by SetupModuleWorkMode().
    void SetupModuleAsObserver();
    void SetupModuleAsBroadcaster();
    void SetAdvertisingContent(const rapidjson::Value& frame);

    std::uint8_t GetWorkMode() const { return workMode_; }
    bool IsDiscovering() const { return discovering_; }
    std::int8_t GetMinimumRssi() const { return minimumRssi_; }
    std::uint16_t GetProtocolVersion() const { return protocolVersion_; }
    std::uint16_t GetFirmwareVersion() const { return firmwareVersion_; }
    const std::string& GetPort() const { return port_; }
    // A copy of the commands not yet answered, the first one in flight.
    std::vector<SKTR540Message> PendingCommands() const;

protected:
    void ThreadMain() override;

private:
    void QueueCommand(std::uint8_t id, Bytes data = {});
    void HandleCommandQueue();
    void HandleResponseQueue();
    void Dispatch(const SKTR540Message& frame);
    bool HasMinimumLength(const SKTR540Message& frame, std::size_t minimum);

    void OnResponseStatus(std::uint8_t command, std::uint8_t status);
    void OnResponseVersion(std::uint16_t protocol, std::uint16_t firmware);
    void OnDeviceDiscovered(const Bytes& data);
    void OnModuleStarted();
    void OnHandle(std::uint16_t handle);
    void OnReadCharacterisitc(const Bytes& data);
    void OnRequestWriteCharacteristic(std::uint8_t handle, const Bytes& data);
    void OnRequestReadCharacteristic(const Bytes& data);
    void OnBootloaderReady(std::uint8_t major, std::uint8_t minor);
    void OnTimeout();

    void SetupScanParameters(const rapidjson::Value& parameters);
    void SetupScanFilters(const rapidjson::Value& filters);

    // Port loss: false while the port is gone (and reopening is pending).
    bool CheckPort();
    void ReopenPort();
    bool StartLibrary();
    // Makes room for the incoming frame; false when the frame itself is
    // dropped. The caller holds queueMutex_.
    bool MakeRoomForResponse(const SKTR540Message& incoming);
    // Logs the frames dropped since the last line, at most once a period.
    void ReportDroppedResponses();
    // The command in flight met its deadline: sent again or dropped.
    void HandleCommandDeadline();

    // Calls a callback; a missing one is logged with the given text.
    template <typename Callback, typename... Arguments>
    void Invoke(const Callback& callback, const std::string& missing, Arguments&&... arguments);

    Config configuration_;
    std::string port_ = "/dev/ttyUSB3";

    // Touched by the engine thread only once it runs (atomic for the readers
    // of the getters above).
    std::atomic<std::uint8_t> workMode_{Protocol::WORK_MODE_NONE};
    bool inFlight_ = false;
    std::chrono::steady_clock::time_point sentAt_;  // when the command in flight went out
    bool sendFailing_ = false;                      // the first command failed to go out; logged once
    std::atomic<bool> libraryStarted_{false};
    bool portOpened_ = false;   // ReadConfig opened the driver's port; the destructor closes it
    bool portMissing_ = false;  // ReadConfig could not open it; never open so far
    std::atomic<bool> threadStarted_{false};
    std::atomic<bool> discovering_{false};
    std::uint8_t txPower_ = 1;
    std::uint16_t advertisingInterval_ = 1000;
    Bytes advertisingContent_;
    std::atomic<std::uint16_t> protocolVersion_{0};
    std::atomic<std::uint16_t> firmwareVersion_{0};
    std::atomic<std::int8_t> minimumRssi_{0};  // 0: no filtering

    // The port went away: reopened on a growing back-off, engine thread only.
    bool portLost_ = false;
    std::chrono::steady_clock::time_point nextReopen_;
    std::chrono::milliseconds reopenDelay_{0};

    mutable std::mutex queueMutex_;  // guards both queues and the counters below
    std::deque<SKTR540Message> responses_;
    std::deque<SKTR540Message> commands_;
    std::size_t responseLimit_ = kDefaultResponseLimit;
    std::size_t droppedReports_ = 0;                        // discovery reports dropped, not yet logged
    std::size_t droppedOthers_ = 0;                         // other frames dropped at the hard bound, not yet logged
    std::chrono::steady_clock::time_point lastDropReport_;  // engine thread only

    TDeviceDiscoveredCallback onDeviceDiscovered_;
    TVersionCallback onVersion_;
    TBootloaderReadyCallback onBootloaderReady_;
    TResponseStatusCallback onResponseStatus_;
    TCharacteristicReadCallback onCharacteristicRead_;
    TCharacteristicWriteCallback onCharacteristicWrite_;
    TSetCharacteristicValueCallback onSetCharacteristicValue_;
    TSubscriptionCallback onSubscription_;
    TResponseFromModuleCallback onResponseFromModule_;
};

}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
