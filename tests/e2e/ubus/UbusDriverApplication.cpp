// An application for the system-bus end-to-end test: it logs every state of
// the gateway device that the hub hands it ("device <id> A{...} S{...}") and
// sends the device commands that the test pushes to it on
// "ipc://@/tarnweld-e2e/ubus-commands" (frames: command name, value type
// s|b|i|u|d, value text).

#include <zmq.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "tarnweld/core/AppBase.h"
#include "tarnweld/core/ModuleEntryPoints.h"

namespace Tarnweld {
namespace Applications {
namespace E2E {

// Logs the state of gateway devices and turns text messages from a ZeroMQ socket into device
// commands. Device callbacks and the command loop meet in one field, the id of the last valid
// device described, which says where the next command goes. Until a device has been seen, that id
// is the preset "gateway-1". The loop takes at most one message per round and acts on it if it has
// exactly three frames.
class UbusDriverApplication : public AppBase {
public:
    UbusDriverApplication() : AppBase("ubus-driver") { AddDeviceMatchPattern(std::regex("gateway-.*")); }
    // Stop is called while this object is still whole: once the base destructor runs, virtual
    // calls no longer reach the overrides here.
    ~UbusDriverApplication() override { Stop(); }
    std::string Version() override { return "1.0.0"; }

protected:
    void Worker() override
    {
        void* context = zmq_ctx_new();
        void* pull = zmq_socket(context, ZMQ_PULL);
        zmq_bind(pull, "ipc://@/tarnweld-e2e/ubus-commands");
        while (WorkerLoop(20)) {
            std::string frames[3];
            int count = 0;
            for (;;) {
                char buffer[8192];
                // Only the first frame is read without waiting, so an idle socket hands control
                // back to WorkerLoop. ZeroMQ delivers a multipart message as a whole, so the later
                // frames are already there.
                const int got = zmq_recv(pull, buffer, sizeof buffer, count == 0 ? ZMQ_DONTWAIT : 0);
                if (got < 0) {
                    break;
                }
                // Surplus frames are read and counted but not kept; a message of four frames is
                // thus drained completely and then dropped by the count check.
                if (count < 3) {
                    // zmq_recv returns the full frame length even when it cut the frame to fit, so
                    // the length is capped at the 8192 bytes really held.
                    frames[count].assign(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), sizeof buffer));
                }
                ++count;
                int more = 0;
                std::size_t size = sizeof more;
                if (zmq_getsockopt(pull, ZMQ_RCVMORE, &more, &size) != 0 || more == 0) {
                    break;
                }
            }
            if (count == 3) {
                SendCommand(frames[0], frames[1], frames[2]);
            }
        }
        zmq_close(pull);
        zmq_ctx_term(context);
    }

    void HandleDeviceDiscovery(const Device& device) override { Describe(device); }
    void HandleDeviceUpdate(const Device& device) override { Describe(device); }

private:
    void SendCommand(const std::string& name, const std::string& type, const std::string& value)
    {
        Device command(device_);
        // The type letter picks the SetCommand overload, and with it the value type the receiver
        // sees. Any letter not listed, "s" included, sends the text unchanged.
        if (type == "b") {
            command.SetCommand(name, value == "true");
        } else if (type == "i") {
            command.SetCommand(name, static_cast<std::int32_t>(std::stol(value)));
        } else if (type == "u") {
            command.SetCommand(name, static_cast<std::uint32_t>(std::stoul(value)));
        } else if (type == "d") {
            command.SetCommand(name, std::stod(value));
        } else {
            command.SetCommand(name, value);
        }
        Log("sending " + name, Log::LogLevel::INFO);
        SendDeviceCommandsRequest(command);
    }

    void Describe(const Device& device)
    {
        if (!device.IsValid()) {
            return;
        }
        device_ = device.GetId();
        std::string text = "device " + device.GetId() + " A{";
        for (const auto& property : device.Attributes()) {
            text += property.first + "=" + Text(property.second) + ";";
        }
        text += "} S{";
        for (const auto& property : device.States()) {
            text += property.first + "=" + Text(property.second) + ";";
        }
        Log(text + "}", Log::LogLevel::INFO);
    }

    static std::string Text(const DeviceProperty& property)
    {
        std::ostringstream text;
        text << property;
        return text.str();
    }

    std::string device_ = "gateway-1";
};

}  // namespace E2E
}  // namespace Applications
}  // namespace Tarnweld

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::Applications::E2E::UbusDriverApplication)
