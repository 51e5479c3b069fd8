/*
 * Connects the ubus module to the device interface: property changes go out as device reports, and
 * device commands go in as text. The worker reads the configuration, sends a first report, starts
 * the ubus object and idles until it is told to stop. Updates are written into one shared device
 * and reported together after a delay. Three mutexes guard separate things: the device with its
 * pending flag, the ubus pointer, and the report timer.
 */
#include "tarnweld/di-ubus/DIUbus.h"

#include <cstdint>

#include "tarnweld/di-ubus/UbusConfigLoader.h"

namespace Tarnweld {
namespace DeviceInterfaces {

namespace {

using Level = Log::LogLevel;
constexpr unsigned kDeviceValidity = 0xFFFFFFFFu;
constexpr int kWorkerLoopTimeoutMs = 1000;

}  // namespace

DIUbus::DIUbus() : DIBase("DIUbus") {}

DIUbus::~DIUbus()
{
    // The worker and the command threads use this class's members.
    Stop();
    StopDI();
    std::lock_guard<std::mutex> guard(timerMutex_);
    reportTimer_.reset();
}

// A configuration error is thrown before StartDI, so nothing has been started by then.
void DIUbus::Worker()
{
    ReadConfig();
    Log("Ubus DI started", Level::INFO);
    StartDI();
    while (WorkerLoop(kWorkerLoopTimeoutMs)) {
    }
    StopDI();
    Log("Ubus DI stopped", Level::INFO);
}

void DIUbus::ReadConfig()
{
    const Config config = GetSection("ubus");
    if (!config.IsValid()) {
        throw Ubus::InvalidConfigException("DIUbus", "Config is invalid");
    }
    const rapidjson::Value& id = config.GetEntry("device_id");
    if (!id.IsString()) {
        throw Ubus::InvalidConfigException("DIUbus", "Invalid device id config entry");
    }
    // The interval is optional; without it reportIntervalMs_ keeps its earlier value.
    if (config.HasSection("device_report_interval_ms")) {
        const rapidjson::Value& interval = config.GetEntry("device_report_interval_ms");
        if (!interval.IsUint()) {
            throw Ubus::InvalidConfigException("DIUbus",
                                               "Invalid device report buffer (required unsigned integer ms value");
        }
        reportIntervalMs_ = interval.GetUint();
    }
    InitDevice(id.GetString());
}

void DIUbus::InitDevice(const std::string& id)
{
    Device device(id);
    device.SetValidity(kDeviceValidity);
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        device_ = device;
    }
    // Sends the local copy, so the device mutex is not held during the report.
    SendDeviceReport(device);
}

void DIUbus::StartDI()
{
    auto ubus = std::make_shared<Ubus::Ubus>();
    ubus->InitializeLogClient(GetLogClient());
    ubus->ReadConfig(GetSection("ubus"));
    ubus->RegisterUciPropertyUpdateHandler(
        [this](const std::string& name, const std::string& value, Ubus::PropertyGroup group) {
            HandleUciPropertyUpdate(name, value, group);
        });
    ubus->StartModule();
    // The pointer is published only after the start has succeeded. Commands that arrive earlier
    // find it null and are dropped by HandleDeviceCommands.
    std::lock_guard<std::mutex> guard(ubusMutex_);
    ubus_ = ubus;
}

void DIUbus::StopDI()
{
    std::shared_ptr<Ubus::Ubus> ubus;
    {
        std::lock_guard<std::mutex> guard(ubusMutex_);
        // The swap lets a repeated call, as from the worker and then the destructor, find nothing
        // left to stop. It also allows StopModule to run without the lock.
        ubus.swap(ubus_);
    }
    if (ubus) {
        ubus->StopModule();
    }
    // No update comes any more; a report still waiting would only reach a
    // hub that is stopping.
    std::lock_guard<std::mutex> guard(timerMutex_);
    if (reportTimer_) {
        reportTimer_->Cancel();
    }
}

void DIUbus::HandleDeviceCommands(const Device& device)
{
    std::shared_ptr<Ubus::Ubus> ubus;
    {
        std::lock_guard<std::mutex> guard(ubusMutex_);
        // The copied pointer keeps the object alive through the loop even if StopDI clears the
        // member meanwhile.
        ubus = ubus_;
    }
    if (!ubus) {
        return;
    }
    for (const auto& command : device.Commands()) {
        const DeviceProperty& property = command.second;
        std::string payload;
        try {
            // Values become plain text: the integer 7 turns into "7" and a boolean into "true" or
            // "false", which PayloadBuilderSetGPIO accepts.
            switch (property.Type()) {
            case DeviceProperty::STRING:
                payload = property.GetProperty<std::string>();
                break;
            case DeviceProperty::INT32:
                payload = std::to_string(property.GetProperty<std::int32_t>());
                break;
            case DeviceProperty::UINT32:
                payload = std::to_string(property.GetProperty<std::uint32_t>());
                break;
            case DeviceProperty::BOOL:
                payload = property.GetProperty<bool>() ? "true" : "false";
                break;
            default:
                Log("Received device command with invalid data type: " + command.first, Level::DEBUG);
                // Skips this one command; the rest of the device's commands are still handled.
                continue;
            }
        } catch (const Exception&) {
            // A value of another native type than its property type says.
            Log("Received device command with invalid data type: " + command.first, Level::DEBUG);
            continue;
        }
        ubus->HandleCommand(command.first, payload);
    }
}

void DIUbus::HandleUciPropertyUpdate(const std::string& name, const std::string& value, Ubus::PropertyGroup group)
{
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        if (group == Ubus::ATTRIBUTE) {
            device_.SetAttribute(name, value);
        } else if (group == Ubus::STATE) {
            device_.SetState(name, value, "");
        } else {
            Log("Unrecognized property group", Level::ERROR);
        }
    }
    // Called after the block has released deviceMutex_, because ScheduleDeviceReport locks it
    // again and a std::mutex is not recursive.
    ScheduleDeviceReport();
}

// The first update starts the delay and later ones join it without extending it. With an interval
// of 500 ms, updates at 0, 100 and 400 ms share one report at about 500 ms.
void DIUbus::ScheduleDeviceReport()
{
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        if (reportPending_) {
            return;  // the report that is waiting will copy this update too
        }
        reportPending_ = true;
    }
    // Stays locked while Reset waits for a running report, so SendReport must never take
    // timerMutex_ or the two would deadlock.
    std::lock_guard<std::mutex> guard(timerMutex_);
    if (!reportTimer_) {
        reportTimer_ = std::make_shared<Timer>([this] { SendReport(); }, reportIntervalMs_, false, true, "Timer");
    } else {
        // Joins a run that is just finishing; its copy is already taken.
        reportTimer_->Reset();
    }
}

void DIUbus::SendReport()
{
    Device device;
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        // Cleared under the same lock as the copy: an update is either in this copy or finds the
        // flag false and schedules another report.
        reportPending_ = false;
        device = device_;
    }
    SendDeviceReport(device);
}

}  // namespace DeviceInterfaces
}  // namespace Tarnweld
