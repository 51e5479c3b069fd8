#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnweld/core/DIEventCallback.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/ModuleBase.h"
#include "tarnweld/ipc/MultiSocketHolder.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace DeviceInterfaces {

// The base of every device interface: it registers the interface with the
// hub, registers each device on its first report, sends reports, receives
// the commands that applications send to the devices and turns the hub's
// system events into hooks.
//
// A concrete interface implements Worker(), looping while WorkerLoop(t) is
// true, calls SendDeviceReport() from any of its threads, and implements
// HandleDeviceCommands(), which runs on the device's own command thread.
class DIBase : public Modules::ModuleBase, public DIEventCallback {
public:
    using TDevices = std::unordered_map<std::string, std::shared_ptr<Socket::ZMQ::MultiSocketHolder>>;

    // A report that the hub's channel cannot take within this time (the hub
    // does not read it, or is gone) is dropped; the report thread never waits
    // longer, so neither does anyone waiting for the devices lock.
    static constexpr int kReportSendTimeoutMs = 250;
    // After a dropped report or an unanswered registration the device is
    // forgotten here, its reports are dropped, and the first report after
    // this delay registers it again.
    static constexpr int kRegisterAgainDelayMs = 1000;

    // Registers the interface id name with the hub (blocks until the hub
    // answers or the bounded retries are spent) and subscribes to the hub's
    // system events.
    explicit DIBase(const std::string& name);
    DIBase(const DIBase&) = delete;
    DIBase& operator=(const DIBase&) = delete;
    // Stops the worker and every device's command thread, then unregisters
    // the interface.
    ~DIBase() override;

    using ModuleBase::WorkerLoop;

    // Sends the device's state on its report channel, registering the device
    // with the hub first when it is new here. A refused registration drops
    // the report (logged at WARN); the next report asks again. A report the
    // hub does not take within kReportSendTimeoutMs is dropped, logged once
    // per outage, and the device registers again after kRegisterAgainDelayMs.
    // Callable from any thread.
    void SendDeviceReport(const Device& device);

    // Forgets a device locally: its sockets close and its command thread
    // ends. The hub is not told. Safe to call from the device's own command
    // thread (the holder is then stopped later by another thread).
    void UnregisterDevice(const std::string& id);
    void UnregisterDevices();

    // Receives one command message and calls HandleDeviceCommands() for every
    // device in it. Errors are logged per message and never leave.
    void CallbackDeviceCommand(const std::shared_ptr<Socket::ZMQ::Pull>& pull);

    // Runs on the device's command thread; the device carries the commands as
    // the application sent them. The base only logs that nobody handles them.
    virtual void HandleDeviceCommands(const Device& device);

    // Runs HandleServiceStop(), then ends the worker at its next WorkerLoop().
    void ServiceStopCallback() override;
    void HandleServiceStart() override {}
    void HandleServiceStop() override {}

    // Per id: logs it, forgets the device here, then HandleDeviceLost(id).
    void DeviceLostCallback(const std::vector<std::string>& ids) override;
    void HandleDeviceDiscovery(const std::string&) override {}
    void HandleDeviceUpdate(const std::string&) override {}
    void HandleDeviceLost(const std::string&) override {}

    const std::string& GetInterfaceId() const { return interfaceId_; }

protected:
    // Once Worker() has returned, no device of this interface takes commands
    // any more, so none reaches a concrete interface that is being destroyed.
    void ThreadMain() override;

    // Registers the device with the hub and opens its sockets; the entry, or
    // devices_.end() when the hub refused or never answered. A device that
    // the hub already has from this interface ("OWNED") counts as
    // registered; any other refusal does not. The caller holds
    // devicesMutex_.
    TDevices::iterator RegisterDevice(const std::string& id);

private:
    using THolder = std::shared_ptr<Socket::ZMQ::MultiSocketHolder>;
    using TClock = std::chrono::steady_clock;

    // Why reports of a device are not sent at the moment.
    struct SReportOutage {
        bool logged = false;            // the outage was logged once
        TClock::time_point registerAt;  // no registration before this
    };

    // Takes the device out of the table. Its holder goes to released, or to
    // retiredHolders_ when this thread serves it. The caller holds
    // devicesMutex_ and stops released only after releasing it.
    void ForgetDevice(TDevices::iterator entry, std::vector<THolder>& released);
    // After a report was not taken or a registration not answered: drops
    // the device here, logs the outage once and delays the next registration.
    void BeginOutage(const std::string& id, const std::string& why, std::vector<THolder>& released);

    const std::string interfaceId_;

    // Held for a whole report, including a registration round trip, so that
    // a device registers once however many threads report it.
    std::mutex devicesMutex_;
    TDevices devices_;  // guarded by devicesMutex_
    // Holders removed by their own command thread, which cannot stop itself;
    // the next unregistration on another thread stops them.
    std::vector<THolder> retiredHolders_;  // guarded by devicesMutex_
    // Devices whose reports the hub is not taking at the moment.
    std::unordered_map<std::string, SReportOutage> outages_;  // guarded by devicesMutex_
};

}  // namespace DeviceInterfaces
}  // namespace Tarnweld
