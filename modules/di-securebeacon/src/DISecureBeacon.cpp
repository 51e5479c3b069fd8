/*
 * Runs the beacon: a worker thread reads the settings, prepares the device and the frame generator
 * and starts a periodic timer, whose callback builds the frames and reports them. The members
 * carry no lock of their own; the worker finishes its setup before the timer exists and leaves
 * them to the callback afterwards, so that order must stay. The master secret is tried once during
 * setup and again on each tick until it loads, and no frame is built before that.
 */
#include "tarnweld/securebeacon/DISecureBeacon.h"

#include <exception>

#include "tarnweld/securebeacon/BeaconConfiguration.h"
#include "tarnweld/securebeacon/MasterSecret.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

namespace {
using Level = Log::LogLevel;
}  // namespace

// ReadUuid returns its fallback without checking the length, so this array itself has to hold
// kUuidLength bytes.
const std::vector<std::uint8_t> DISecureBeacon::kDefaultUuid = {0x4D, 0x10, 0x09, 0x90, 0x0F, 0x3E, 0x44, 0x4F,
                                                                0x81, 0x84, 0xA8, 0x40, 0xBB, 0xD1, 0xAA, 0x8C};
// Indexed by the transmit power level: level 0 gives -84 and level 7 gives -52. The chosen value
// becomes the measured power byte of the advertising frame, so order and count must match the
// levels.
const std::int8_t DISecureBeacon::kRssiAt1m[kTxPowerLevels] = {-84, -72, -71, -69, -63, -58, -55, -52};

DISecureBeacon::DISecureBeacon() : DIBase("DISecureBeacon") {}

DISecureBeacon::~DISecureBeacon()
{
    // The worker and the timer use the members of this class.
    Stop();
    // After a normal end of the worker the timer is already gone and this does nothing.
    timer_.reset();
}

std::int8_t DISecureBeacon::MapTxPowerToRssiAt1m()
{
    // ReadTxPower is given the same limit, so a configured level passes; the check keeps the table
    // access in bounds for any other value of the member.
    if (txPower_ >= kTxPowerLevels) {
        Log("iTxPower for mapping to RSSI at 1 meter greater that max amount return value for default RSSI level",
            Level::WARN);
        return kRssiAt1m[kDefaultTxPower];
    }
    return kRssiAt1m[txPower_];
}

void DISecureBeacon::LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes,
                                   const Log::LogLevel::ELogLevel& level)
{
    Log(FormatBinaryData(text, bytes), level);
}

void DISecureBeacon::ReadConfiguration()
{
    // This object is passed twice to each reader, once as the configuration and once as the log
    // that takes the warnings.
    GetPcbIdFromConfig();
    GetUuidFromConfig();
    GetTxPowerFromConfig();
    GetFrameGenerationIntervalFromConfig();
    masterSecretFile_ = BeaconConfiguration::ReadMasterSecretFile(*this, *this);
}

void DISecureBeacon::GetPcbIdFromConfig()
{
    pcbId_ = BeaconConfiguration::ReadPcbId(*this, *this, kDefaultPcbId);
}

void DISecureBeacon::GetUuidFromConfig()
{
    uuid_ = BeaconConfiguration::ReadUuid(*this, *this, kDefaultUuid, kUuidLength);
}

void DISecureBeacon::GetTxPowerFromConfig()
{
    txPower_ = BeaconConfiguration::ReadTxPower(*this, *this, kDefaultTxPower, kTxPowerLevels);
}

void DISecureBeacon::GetFrameGenerationIntervalFromConfig()
{
    frameIntervalMs_ = BeaconConfiguration::ReadFrameInterval(*this, *this, kDefaultFrameIntervalMs);
}

// Returns true once the routines hold the secret. After a successful load the file is not read
// again, so a later change to it has no effect on this object. The flags need no lock because the
// worker calls this only before it creates the timer.
bool DISecureBeacon::EnsureMasterSecret()
{
    if (masterSecretLoaded_) {
        return true;
    }
    if (masterSecretFile_.empty()) {
        return false;  // reported once while reading the configuration
    }
    const std::string fault = LoadMasterSecret(masterSecretFile_);
    if (!fault.empty()) {
        // A lasting fault is logged once rather than on each tick, while a different one is logged
        // anew: a missing file that later appears with mode 0640 gives two lines.
        if (fault != lastSecretFault_) {
            Log("Can't load the master secret from '" + masterSecretFile_ + "': " + fault +
                    ". No secure frames are generated until it is fixed",
                Level::ERROR);
            lastSecretFault_ = fault;
        }
        return false;
    }
    masterSecretLoaded_ = true;
    Log("Master secret loaded from '" + masterSecretFile_ + "'", Level::INFO);
    return true;
}

void DISecureBeacon::Worker()
{
    ReadConfiguration();
    Log("Using 'pcb_id' " + std::to_string(pcbId_), Level::INFO);
    LogBinaryData("Using 'uuid' ", uuid_, Level::INFO);
    Log("Using 'tx_power' " + std::to_string(txPower_), Level::INFO);
    // The result is ignored on purpose of order only: a fault shows up in the log at start instead
    // of one interval later, and the callback tries again.
    EnsureMasterSecret();

    device_ = Device(PCBIdAsString(pcbId_));
    device_.SetType("secure_beacon");
    device_.SetValidity(0xFFFFFFFFu);
    device_.SetState("uuid", uuid_);
    device_.SetState("tx_power", static_cast<std::int32_t>(txPower_));

    // Needs the settings read above, since the generator keeps its own identifier, uuid and power.
    // It must be set before the timer starts, because the callback reads it.
    generator_ = std::make_shared<FrameGenerator>(pcbId_, uuid_, MapTxPowerToRssiAt1m());

    // The first frame is built one interval after start.
    timer_ = Timer::CreateTimer([this] { UpdateFrameCallback(); }, frameIntervalMs_, true, true, "Timer");

    // The worker has no periodic work itself; the loop keeps it, and with it the timer, alive
    // until WorkerLoop returns false.
    while (WorkerLoop(1000)) {
    }
    // Destroying the timer cancels it and joins its thread.
    timer_.reset();
}

// Catches everything, so that a failure costs one tick and no exception passes into the timer's
// thread.
void DISecureBeacon::UpdateFrameCallback()
{
    try {
        if (!generator_ || !EnsureMasterSecret()) {
            return;
        }
        const std::vector<std::uint8_t> advertising = generator_->GenerateAdvertisingFrame();
        const std::vector<std::uint8_t> secure = generator_->GenerateSecureData();
        // The generator signals failure with an empty vector. Returning here leaves the device's
        // previous states in place and sends no report.
        if (secure.size() != FrameGenerator::kSecureFrameLength) {
            Log("No secure frame: the random source failed", Level::ERROR);
            return;
        }
        if (device_.IsValid()) {
            device_.SetState("advertising_frame", advertising);
            device_.SetState("secure_data", secure);
            device_.SetState("major", static_cast<std::uint32_t>(generator_->GetMajor()));
            device_.SetState("minor", static_cast<std::uint32_t>(generator_->GetMinor()));
            SendDeviceReport(device_);
        }
        Log("UpdateFrameCallback", Level::INFO);
    } catch (const std::exception& error) {
        Log(std::string("UpdateFrameCallback: ") + error.what(), Level::ERROR);
    } catch (...) {
        Log("UpdateFrameCallback: unspecified exception", Level::ERROR);
    }
}

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
