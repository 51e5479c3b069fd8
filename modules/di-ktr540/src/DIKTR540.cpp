#include "tarnweld/ktr540/DIKTR540.h"

#include <functional>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

namespace {

using Log::LogLevel;

constexpr std::chrono::seconds kLimitWarningInterval{60};

std::string VersionText(std::uint16_t version)
{
    // The high byte goes before the dot and the low byte after it, both in decimal: 261 (0x0105)
    // becomes "1.5".
    return std::to_string(version / 256) + "." + std::to_string(version % 256);
}

}  // namespace

DIKTR540::DIKTR540() : DIBase("DIKTR540") {}

DIKTR540::~DIKTR540()
{
    // Worker() and the engine's callbacks use this object's members.
    Stop();
    // If Worker() has already released the engine, this second call swaps out an empty pointer and
    // does nothing.
    StopDI();
}

void DIKTR540::Worker()
{
    StartDI();
    // A finite poll: the loop notices a stop even when no event comes.
    while (WorkerLoop(1000)) {
    }
    StopDI();
}

void DIKTR540::StartDI()
{
    const Config section = GetSection("ktr540");
    if (section.IsValid() && section.HasSection("max_ble_devices")) {
        // Zero, negative and non-integer entries only cause the warning and leave bleDeviceLimit_
        // as it was.
        const auto& limit = section.GetEntry("max_ble_devices");
        if (limit.IsUint64() && limit.GetUint64() > 0) {
            std::lock_guard<std::mutex> guard(bleDevicesMutex_);
            bleDeviceLimit_ = static_cast<std::size_t>(limit.GetUint64());
        } else {
            Log("'max_ble_devices' must be a positive integer; using " + std::to_string(kDefaultBleDeviceLimit) + ".",
                LogLevel::WARN);
        }
    }
    auto engine = std::make_shared<KTR540>();
    engine->InitializeLogClient(GetLogClient());
    // Registered before the module is reset: its first answer, the boot
    // loader report, already needs them.
    engine->RegisterOnVersionCallback(
        std::bind(&DIKTR540::OnVersionCallback, this, std::placeholders::_1, std::placeholders::_2));
    engine->RegisterOnDeviceDiscoveredCallback(std::bind(&DIKTR540::OnDeviceDiscoveredCallback, this,
                                                         std::placeholders::_1, std::placeholders::_2,
                                                         std::placeholders::_3));
    engine->RegisterOnBootloaderReady(
        std::bind(&DIKTR540::OnBootloaderReadyCallback, this, std::placeholders::_1, std::placeholders::_2));
    {
        std::lock_guard<std::mutex> guard(engineMutex_);
        engine_ = engine;
    }
    engine->ReadConfig(section);
    engine->StartModule();
}

void DIKTR540::StopDI()
{
    std::shared_ptr<KTR540> engine;
    {
        std::lock_guard<std::mutex> guard(engineMutex_);
        // Only the swap happens under the lock. The engine's destructor sleeps and stops threads,
        // so running it here would block every caller of Engine() meanwhile.
        engine.swap(engine_);
    }
    // The last owner resets and stops the module; a command thread that
    // still holds a copy lets it go when its command is queued.
    engine.reset();
}

std::shared_ptr<KTR540> DIKTR540::Engine()
{
    std::lock_guard<std::mutex> guard(engineMutex_);
    return engine_;
}

void DIKTR540::HandleDeviceCommands(const Device& device)
{
    // The local copy keeps the engine alive until the commands are queued, even if StopDI() runs
    // at the same time.
    const auto engine = Engine();
    if (!engine) {
        Log("Commands for " + device.GetId() + " dropped: the module is not running.", LogLevel::WARN);
        return;
    }
    engine->HandleDeviceCommands(device);
}

void DIKTR540::OnBootloaderReadyCallback(std::uint8_t major, std::uint8_t minor)
{
    const std::string text = std::to_string(major) + "." + std::to_string(minor);
    device_.SetValidity(0xFFFFFFFFu);
    device_.SetState("bootloader", text);
    // The module just (re)started and forgot whatever an application set up:
    // "boot" changes with every start, so that applications can tell.
    const auto started =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    device_.SetState("boot", std::to_string(started.count()));
    SendDeviceReport(device_);
    Log("KTR540: bootloader ver: " + text, LogLevel::INFO);
}

void DIKTR540::OnVersionCallback(std::uint16_t protocol, std::uint16_t firmware)
{
    const std::string protocolText = VersionText(protocol);
    const std::string firmwareText = VersionText(firmware);
    device_.SetState("prot", protocolText);
    device_.SetState("fw", firmwareText);
    SendDeviceReport(device_);
    Log("KTR540: prot ver: " + protocolText + ", fw ver: " + firmwareText, LogLevel::INFO);
}

void DIKTR540::OnDeviceDiscoveredCallback(const std::string& address, std::int8_t rssi, std::vector<std::uint8_t> data)
{
    {
        std::lock_guard<std::mutex> guard(bleDevicesMutex_);
        // The limit applies to new addresses only; a known device is reported on every discovery
        // even when the set is full. With a limit of 2 and A and B known, C is dropped while A and
        // B still get through.
        if (bleDevices_.count(address) == 0) {
            if (bleDevices_.size() >= bleDeviceLimit_) {
                const auto now = std::chrono::steady_clock::now();
                if (!limitWarned_ || now - lastLimitWarning_ >= kLimitWarningInterval) {
                    limitWarned_ = true;
                    lastLimitWarning_ = now;
                    Log("BLE device limit of " + std::to_string(bleDeviceLimit_) + " reached; new device " + address +
                            " dropped (further drops are not logged for a minute).",
                        LogLevel::WARN);
                }
                return;
            }
            bleDevices_.insert(address);
        }
    }
    Device device(address);
    device.SetType("ble_device");
    device.SetValidity(60);
    device.SetData("rssi", static_cast<std::int32_t>(rssi));
    device.SetData("ad", data);
    SendDeviceReport(device);
}

// Frees the address's place under the limit, so another device can be accepted; the same address
// counts as new when it is seen again.
void DIKTR540::HandleDeviceLost(const std::string& id)
{
    std::lock_guard<std::mutex> guard(bleDevicesMutex_);
    bleDevices_.erase(id);
}

}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
