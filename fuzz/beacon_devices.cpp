// Devices as the hub hands them to the secure beacon's two readers: the
// application takes a "secure_beacon" report apart into the frame it
// broadcasts, and the BLE module's engine turns command properties into raw
// module commands. The input is a ProtocolV1 message (header included) whose
// devices go to both. A report is either refused or taken whole; a command
// is queued only with its own decimal id and bytes that fit one module frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarnweld/app-securebeacon/AppSecureBeacon.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ktr540/KTR540.h"
#include "tarnweld/ktr540/ktr540.h"

namespace {

using Tarnweld::Device;
using Tarnweld::DeviceProperty;
using Tarnweld::Applications::SecureBeacon::AppSecureBeacon;
using Tarnweld::DeviceInterfaces::KTR540::KTR540;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void ReadReport(const Device& device)
{
    AppSecureBeacon::SSecureBeacon previous;
    previous.id = "stale";
    AppSecureBeacon::SSecureBeacon beacon;
    try {
        beacon = previous << device;
    } catch (const Tarnweld::Exception&) {
        return;  // a state of the wrong type: logged by the application
    }
    if (beacon.id.empty()) {
        Expect(!device.IsValid() || device.GetType() != "secure_beacon");
        return;
    }
    Expect(beacon.id == device.GetId() && device.GetType() == "secure_beacon");
    const std::vector<std::uint8_t> frame = AppSecureBeacon::SetupBLEFrame(beacon);
    Expect(frame.size() == beacon.advertisingFrame.size() + beacon.secureData.size());
    Expect(std::equal(beacon.advertisingFrame.begin(), beacon.advertisingFrame.end(), frame.begin()));
}

// One engine for many inputs (its destructor pauses), replaced before its
// queue, never sent from here, grows long.
std::unique_ptr<KTR540> engine;

void DropEngine()
{
    engine.reset();
}

KTR540& Engine()
{
    if (!engine) {
        engine = std::make_unique<KTR540>();
        // The engine's log socket must be closed before the messaging
        // context, which its construction created, is torn down at exit:
        // registered after that context, this runs before its destructor.
        static const bool registered = std::atexit(DropEngine) == 0;
        (void)registered;
    } else if (engine->PendingCommands().size() > 256) {
        engine.reset();
        engine = std::make_unique<KTR540>();
    }
    return *engine;
}

void ReadCommands(const Device& device)
{
    KTR540& engine = Engine();
    const std::size_t before = engine.PendingCommands().size();
    engine.HandleDeviceCommands(device);
    auto queued = engine.PendingCommands();
    Expect(queued.size() >= before);
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(before));
    Expect(queued.size() <= device.Commands().Size());

    std::size_t next = 0;
    for (const auto& entry : device.Commands()) {
        const std::string& name = entry.first;
        if (next == queued.size()) {
            break;
        }
        const auto& command = queued[next];
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos ||
            entry.second.Type() != DeviceProperty::BYTES || !entry.second.IsValid()) {
            continue;  // skipped, as it must be
        }
        const auto bytes = entry.second.GetProperty<std::vector<std::uint8_t>>();
        if (bytes.size() > KTR540_MAX_COMMAND_DATA) {
            continue;
        }
        Expect(command.id == static_cast<std::uint8_t>(std::stoul(name) & 0xFF));
        Expect(command.data == bytes);
        ++next;
    }
    Expect(next == queued.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Tarnweld::Protocols::ProtocolV1 message;
    static_cast<Tarnweld::BinaryBuffer&>(message) = std::string(reinterpret_cast<const char*>(data), size);
    message.GetUint32(true);
    while (!message.IsEnd()) {
        const std::size_t before = message.GetOffset();
        if (Device::IsInProtocol(message)) {
            Device device("stale");
            message >> device;
            ReadReport(device);
            ReadCommands(device);
        } else {
            message.GetNexBinaryBuffer();
        }
        if (message.GetOffset() == before) {
            break;
        }
    }
    return 0;
}
