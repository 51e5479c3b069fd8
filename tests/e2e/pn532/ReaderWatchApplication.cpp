// An application for the reader's end-to-end test: it watches the NFC
// reader's device and logs each identifier it is told of, as the hub's cached
// copy holds it: "read <type> <HEX>".

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tarnweld/core/AppBase.h"
#include "tarnweld/core/ModuleEntryPoints.h"

namespace Tarnweld {
namespace Applications {
namespace ReaderWatch {

class ReaderWatchApplication : public AppBase {
public:
    ReaderWatchApplication() : AppBase("reader-watch") { AddDeviceMatchPattern(std::regex("pn532-device")); }
    ~ReaderWatchApplication() override { Stop(); }

    std::string Version() override { return "1.0.0"; }

protected:
    void Worker() override
    {
        while (WorkerLoop(100)) {
        }
    }

    void HandleDeviceDiscovery(const Device& device) override { Report(device); }
    void HandleDeviceUpdate(const Device& device) override { Report(device); }

private:
    void Report(const Device& device)
    {
        if (!device.HasState("uid")) {
            Log("read without uid: " + device.GetId(), Log::LogLevel::INFO);
            return;
        }
        std::string hex;
        try {
            char digits[3];
            for (const auto byte : device.GetState("uid").GetProperty<std::vector<std::uint8_t>>()) {
                std::snprintf(digits, sizeof digits, "%02X", byte);
                hex += digits;
            }
        } catch (const std::exception& error) {
            Log(std::string("uid is not a byte vector: ") + error.what(), Log::LogLevel::ERROR);
            return;
        }
        Log("read " + device.GetType() + " " + hex, Log::LogLevel::INFO);
    }
};

}  // namespace ReaderWatch
}  // namespace Applications
}  // namespace Tarnweld

TARNWELD_MODULE_ENTRY_POINTS(Tarnweld::Applications::ReaderWatch::ReaderWatchApplication)
