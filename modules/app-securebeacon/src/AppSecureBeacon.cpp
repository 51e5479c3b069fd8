#include "tarnweld/app-securebeacon/AppSecureBeacon.h"

#include <exception>
#include <regex>

namespace Tarnweld {
namespace Applications {
namespace SecureBeacon {

namespace {

using Level = Log::LogLevel;

constexpr int kWorkerPollMs = 1000;

}  // namespace

AppSecureBeacon::AppSecureBeacon() : AppBase("AppSecureBeacon") {}

AppSecureBeacon::~AppSecureBeacon()
{
    // The worker's hooks use the members of this class.
    Stop();
}

void AppSecureBeacon::Worker()
{
    ReadConfiguration();
    AddDeviceMatchPattern(std::regex(kModuleDeviceId, std::regex::ECMAScript));
    AddDeviceMatchPattern(std::regex(kBeaconIdPattern, std::regex::ECMAScript));
    Log("Using 'advertising_interval_ms' " + std::to_string(advertisingInterval_), Level::INFO);
    while (WorkerLoop(kWorkerPollMs)) {
    }
}

void AppSecureBeacon::ReadConfiguration()
{
    GetAdvertisingIntervalFromConfig();
}

void AppSecureBeacon::GetAdvertisingIntervalFromConfig()
{
    advertisingInterval_ = ReadAdvertisingInterval(*this, *this);
}

void AppSecureBeacon::SendDeviceCommand(const std::string& name, const std::vector<std::uint8_t>& value)
{
    Device module(kModuleDeviceId);
    module.SetCommand(name, value);
    // An unanswered request comes back as an empty device, logged by the base.
    SendDeviceCommandsRequest(module);
}

std::vector<std::uint8_t> AppSecureBeacon::GenerateRandomBtAddress()
{
    std::vector<std::uint8_t> address = RandomBytes(6);
    // A random static address has both top bits of its most significant byte set.
    address[0] |= 0xC0;
    LogBinaryData("Generated random BT address", address, Level::INFO);
    return address;
}

void AppSecureBeacon::LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes,
                                    const Log::LogLevel::ELogLevel& level)
{
    Log(FormatBinaryData(text, bytes), level);
}

void AppSecureBeacon::HandleDeviceDiscovery(const Device& device)
{
    HandleDevice(device);
}

void AppSecureBeacon::HandleDeviceUpdate(const Device& device)
{
    HandleDevice(device);
}

void AppSecureBeacon::HandleDeviceLost(const Device& device)
{
    if (device.GetId() == kModuleDeviceId) {
        Log("KTR540 lost; its connector is released", Level::INFO);
        ForgetKTR540();
    }
}

void AppSecureBeacon::HandleDevice(const Device& device)
{
    // A fault in one device's handling must not end the worker.
    try {
        if (device.GetId() == kModuleDeviceId) {
            Log("KTR540 discovery received", Level::INFO);
            OnKTR540Discovered(device);
        } else if (device.GetType() == "secure_beacon") {
            Log("SecureBeacon discovery received: " + device.GetId(), Level::INFO);
            OnSecureBeaconDeviceUpdate(device);
        }
    } catch (const std::exception& error) {
        Log("Handling of device " + device.GetId() + " failed: " + error.what(), Level::ERROR);
    }
}

void AppSecureBeacon::OnKTR540Discovered(const Device& device)
{
    std::string boot;
    if (device.HasState("boot")) {
        boot = device.GetState("boot").GetProperty<std::string>();
    }
    if (!boot.empty()) {
        if (!moduleBoot_.empty() && boot != moduleBoot_) {
            Log("KTR540 restarted", Level::INFO);
            ForgetKTR540();
        }
        moduleBoot_ = boot;
    }
    InitializeKTR540();
    if (connector_ && reconfigure_ && !storedBeacon_.id.empty()) {
        Log("KTR540 configured again from the stored report", Level::INFO);
        reconfigure_ = false;
        configured_ = ConfigureKTR540(storedBeacon_);
    }
}

void AppSecureBeacon::ForgetKTR540()
{
    connector_.reset();
    if (configured_) {
        configured_ = false;
        reconfigure_ = true;
    }
}

void AppSecureBeacon::InitializeKTR540()
{
    if (connector_) {
        return;
    }
    // The pause runs on the worker thread, so events queue behind it; a stop
    // request (the loader clearing the alive flag) ends it at once.
    if (!Pause(kModuleSettleTime, [this] { return IsThreadAlive(); })) {
        return;
    }
    auto connector = std::make_shared<KTR540Connector>();
    connector->SetSendDeviceCommandCallback(
        [this](const std::string& name, const std::vector<std::uint8_t>& value) { SendDeviceCommand(name, value); });
    connector_ = connector;
    Log("KTR540 connector ready", Level::DEBUG);
}

bool AppSecureBeacon::ConfigureKTR540(const SSecureBeacon& beacon)
{
    connector_->SetBtAddress(GenerateRandomBtAddress());
    connector_->SetAdvertisingData(SetupBLEFrame(beacon));
    connector_->SetAdvertisingInterval(advertisingInterval_);
    connector_->SetModuleConnectable(false);
    connector_->SetTxPower(beacon.txPower);
    connector_->SetRoleToBroadcaster();
    return true;
}

void AppSecureBeacon::OnSecureBeaconDeviceUpdate(const Device& device)
{
    SSecureBeacon empty;
    const SSecureBeacon beacon = empty << device;
    if (beacon.id.empty()) {
        Log("SecureBeacon not valid: " + device.GetId(), Level::ERROR);
        return;
    }
    if (connector_) {
        if (!configured_) {
            reconfigure_ = false;
            configured_ = ConfigureKTR540(beacon);
        }
        if (!storedBeacon_.id.empty() && !beacon.advertisingFrame.empty() && !beacon.secureData.empty()) {
            // A restarted secure beacon interface draws a new major and minor;
            // the module then changes its address with them.
            if (storedBeacon_.major != beacon.major && storedBeacon_.minor != beacon.minor) {
                Log("BT address randomization invoked.", Level::INFO);
                connector_->SetBtAddress(GenerateRandomBtAddress());
            }
            Log("Advertising frame update.", Level::DEBUG);
            // The frames of the report stored before this one.
            connector_->SetAdvertisingData(SetupBLEFrame(storedBeacon_));
        }
    }
    storedBeacon_ = beacon;
}

}  // namespace SecureBeacon
}  // namespace Applications
}  // namespace Tarnweld
