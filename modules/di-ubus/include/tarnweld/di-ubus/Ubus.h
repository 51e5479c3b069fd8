#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UbusSockets.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

enum PropertyGroup : int { ATTRIBUTE = 0, STATE = 1 };

using TPropertyUpdateHandler = std::function<void(const std::string&, const std::string&, PropertyGroup)>;

// The module's side of the bus work: runs the bus loop on a thread of its own
// and talks to it only through in-process sockets.
class Ubus : public Thread, public Log::LogClientProxy {
public:
    Ubus();
    ~Ubus() override;

    void ReadConfig(const Config& config);
    void RegisterUciPropertyUpdateHandler(TPropertyUpdateHandler handler);
    void StartModule();
    void StopModule();
    void HandleCommand(const std::string& command, const std::string& payload);

    // One message from the bus side, as its parts (exposed for tests).
    void ProcessUbusMessage(eMessageCode code, const std::vector<std::string>& parts);

protected:
    void ThreadMain() override;

private:
    void InitSocketCommunication();
    void InitCommandSender();
    void SocketLoop();
    void UbusWrapperLoop();
    void ReceiveUbusMessage();
    void HandleLogMessage(const std::vector<std::string>& parts);
    void HandleUciMessage(const std::vector<std::string>& parts);
    void LogUciMessage(const UciConfigEntry& entry, const std::string& json);
    void UpdateUciSection(const UciConfigEntry& entry, const rapidjson::Value& section);
    void UpdateUciOption(const UciConfigEntry& entry, const rapidjson::Value& value, const std::string& option,
                         const std::string& section, const std::string& type);

    const std::string moduleSocketAddress_;
    std::unique_ptr<CommandSender> commandSender_;
    std::vector<UciConfigEntry> uciEntries_;
    zmq::context_t context_;
    std::unique_ptr<zmq::socket_t> moduleSocket_;
    // Wakes the socket loop when the bus loop has ended, so that it can block
    // in its poll instead of waking up to look at the flags.
    std::unique_ptr<zmq::socket_t> wakeReceiver_;
    std::unique_ptr<zmq::socket_t> wakeSender_;
    std::atomic<bool> running_{true};
    std::atomic<bool> wrapperRunning_{false};
    // Set when the bus loop's thread is done with its sockets: only then may
    // the socket loop stop reading what it sends.
    std::atomic<bool> wrapperFinished_{false};
    std::atomic<bool> stopped_{false};
    TPropertyUpdateHandler handler_;
    std::mutex stopMutex_;
    std::condition_variable stopRequested_;
};

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
