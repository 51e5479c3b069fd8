#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarnweld/base/Timer.h"
#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/di-ubus/Ubus.h"

namespace Tarnweld {
namespace DeviceInterfaces {

// The gateway's OpenWrt system as one device: selected UCI options as its
// attributes and states, and commands that change UCI or drive GPIO lines and
// LEDs through the system bus.
class DIUbus : public DIBase {
public:
    DIUbus();
    ~DIUbus() override;

    std::string Version() override { return "0.1.0"; }
    void HandleDeviceCommands(const Device& device) override;

    void HandleUciPropertyUpdate(const std::string& name, const std::string& value, Ubus::PropertyGroup group);

protected:
    void Worker() override;

private:
    void ReadConfig();
    void InitDevice(const std::string& id);
    void StartDI();
    void StopDI();
    void ScheduleDeviceReport();
    void SendReport();

    std::shared_ptr<Ubus::Ubus> ubus_;
    std::mutex ubusMutex_;  // guards ubus_ (worker and command threads)
    std::shared_ptr<Timer> reportTimer_;
    std::mutex timerMutex_;  // guards reportTimer_
    Device device_;
    std::uint32_t reportIntervalMs_ = 100;
    // Set when an update is waiting for a report that has not copied the
    // device yet; the report clears it when it takes its copy, so an update
    // after that copy schedules another report.
    bool reportPending_ = false;
    std::mutex deviceMutex_;  // guards device_ and reportPending_
};

}  // namespace DeviceInterfaces
}  // namespace Tarnweld
