#include "tarnweld/core/DIBase.h"

#include <exception>
#include <iostream>
#include <utility>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/core/HubClient.h"
#include "tarnweld/core/Registration.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace Tarnweld {
namespace DeviceInterfaces {

namespace {

using HolderPointer = std::shared_ptr<Socket::ZMQ::MultiSocketHolder>;

// The holder whose command callback runs on this thread, if any. Stopping a
// holder joins its poll thread, which that very thread must not do.
thread_local const Socket::ZMQ::MultiSocketHolder* tServingHolder = nullptr;

// Restores the earlier value in the destructor, so the mark is also right after a callback that
// leaves by an exception.
class ServingScope {
public:
    explicit ServingScope(const Socket::ZMQ::MultiSocketHolder* holder) : previous_(tServingHolder)
    {
        tServingHolder = holder;
    }
    ~ServingScope() { tServingHolder = previous_; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

private:
    const Socket::ZMQ::MultiSocketHolder* previous_;
};

// Moves the retired holders that this thread may stop into released.
void TakeStoppableHolders(std::vector<HolderPointer>& retired, std::vector<HolderPointer>& released)
{
    // erase() returns the element after the removed one, so the iterator advances by hand only
    // when a holder stays.
    for (auto holder = retired.begin(); holder != retired.end();) {
        if (holder->get() == tServingHolder) {
            ++holder;
        } else {
            released.push_back(std::move(*holder));
            holder = retired.erase(holder);
        }
    }
}

}  // namespace

DIBase::DIBase(const std::string& name) : ModuleBase(name), interfaceId_(name)
{
    JoinHub({"interface", "DIBase", interfaceId_, Core::Channels::InterfacesRegister().name,
             Core::Channels::InterfacesUnregister().name},
            *this);
}

DIBase::~DIBase()
{
    // The worker goes first: it could otherwise report, and so register, a
    // device again while the devices are being forgotten.
    CancelThread();
    // If ThreadMain() has already emptied the table, this pass still releases what was retired or
    // registered since.
    UnregisterDevices();
    LeaveHub();
}

void DIBase::ThreadMain()
{
    DynamicObject::ThreadMain();
    // Done here as well as in ~DIBase(), because by then the derived part is gone and a command
    // would reach the base's HandleDeviceCommands() instead of the override.
    UnregisterDevices();
}

void DIBase::SendDeviceReport(const Device& device)
{
    const std::string& id = device.GetId();
    if (!device.IsValid()) {
        Log("Device with id: " + id + " couldn't be validated.", Log::LogLevel::WARN);
        return;
    }
    // Holders are stopped only once the lock is released (see
    // UnregisterDevice); declared first, so that it also happens when a
    // send throws.
    std::vector<THolder> released;
    std::lock_guard<std::mutex> guard(devicesMutex_);
    auto entry = devices_.find(id);
    if (entry == devices_.end()) {
        const auto outage = outages_.find(id);
        if (outage != outages_.end() && TClock::now() < outage->second.registerAt) {
            return;  // dropped: the outage was logged when it began
        }
        entry = RegisterDevice(id);
        if (entry == devices_.end()) {
            return;
        }
    }
    auto report = std::dynamic_pointer_cast<Socket::ZMQ::Push>(entry->second->GetSocket(id + "-report"));
    Protocols::ProtocolV1 message;
    message << device;
    // Bounded by the socket's send time-out: a hub that does not read can
    // cost this report, never the thread or the lock.
    if (!report->Send(static_cast<std::string>(message))) {
        BeginOutage(
            id, "the hub took no report of device " + id + " within " + std::to_string(kReportSendTimeoutMs) + " ms",
            released);
        return;
    }
    const auto outage = outages_.find(id);
    if (outage != outages_.end()) {
        if (outage->second.logged) {
            Log("Reports of device " + id + " reach the hub again.", Log::LogLevel::INFO);
        }
        outages_.erase(outage);
    }
}

void DIBase::BeginOutage(const std::string& id, const std::string& why, std::vector<THolder>& released)
{
    const auto entry = devices_.find(id);
    if (entry != devices_.end()) {
        ForgetDevice(entry, released);
    }
    SReportOutage& outage = outages_[id];
    outage.registerAt = TClock::now() + std::chrono::milliseconds(kRegisterAgainDelayMs);
    if (!outage.logged) {
        outage.logged = true;
        Log("Reports of device " + id + " are dropped: " + why + "; it registers again from its first report after " +
                std::to_string(kRegisterAgainDelayMs) + " ms.",
            Log::LogLevel::WARN);
    }
}

void DIBase::ForgetDevice(TDevices::iterator entry, std::vector<THolder>& released)
{
    THolder holder = std::move(entry->second);
    devices_.erase(entry);
    if (holder.get() == tServingHolder) {
        retiredHolders_.push_back(std::move(holder));
    } else {
        released.push_back(std::move(holder));
    }
    TakeStoppableHolders(retiredHolders_, released);
}

DIBase::TDevices::iterator DIBase::RegisterDevice(const std::string& id)
{
    const auto known = devices_.find(id);
    if (known != devices_.end()) {
        Log("Device with id: " + id + " already registered.", Log::LogLevel::WARN);
        return known;
    }

    // With the owned query the hub tells a device this interface registered
    // already (an attempt whose answer was lost, or a device forgotten here
    // while the hub kept it) from a refusal: "NOK" also means that the hub
    // could not open the device's channels or is stopping.
    const Modules::SHubReply reply = Modules::RequestFromHub(
        Modules::HubChannelAddress(Core::Channels::InterfaceRegister(interfaceId_).name),
        std::vector<std::string>{id, Core::Registration::kOwnedQuery}, Modules::kRegistrationPolicy, *this);
    if (!reply.answered) {
        std::vector<THolder> none;  // the device is not in the table
        BeginOutage(id, "the hub did not answer its registration", none);
        Log("Unable to register device with id: " + id + ": no answer from the hub", Log::LogLevel::WARN);
        return devices_.end();
    }
    if (reply.text == Core::Registration::kOwned) {
        Log("Device " + id + " is registered with the hub by this interface already; its channels are used again.",
            Log::LogLevel::INFO);
    } else if (reply.text != Core::Registration::kAccepted) {
        Log("Unable to register device with id: " + id + ": the hub refused it (\"" + reply.text + "\")",
            Log::LogLevel::WARN);
        return devices_.end();
    }

    auto push = std::make_shared<Socket::ZMQ::Push>(
        Socket::ZMQ::PathFromString(Modules::HubChannelAddress(Core::Channels::DeviceReport(id).name), false));
    push->SetSendTimeout(kReportSendTimeoutMs);
    auto pull = std::make_shared<Socket::ZMQ::Pull>(
        Socket::ZMQ::PathFromString(Modules::HubChannelAddress(Core::Channels::DeviceCommand(id).name), false));
    auto holder = std::make_shared<Socket::ZMQ::MultiSocketHolder>();
    const Socket::ZMQ::MultiSocketHolder* holderAddress = holder.get();
    holder->AddSocket(id + "-report", push);
    holder->AddSocket(id + "-command", pull, [this, pull, holderAddress]() {
        ServingScope serving(holderAddress);
        CallbackDeviceCommand(pull);
    });
    holder->Start();
    const auto entry = devices_.emplace(id, std::move(holder)).first;
    Log("Device registered: " + id, Log::LogLevel::DEBUG);
    return entry;
}

void DIBase::UnregisterDevice(const std::string& id)
{
    // Holders are stopped only after the lock is released: a command thread
    // that is reporting at this moment needs the lock to finish, and the stop
    // waits for that thread.
    std::vector<THolder> released;
    {
        std::lock_guard<std::mutex> guard(devicesMutex_);
        const auto entry = devices_.find(id);
        if (entry == devices_.end()) {
            Log("Device with id: " + id + " not registered.", Log::LogLevel::WARN);
            TakeStoppableHolders(retiredHolders_, released);
        } else {
            ForgetDevice(entry, released);
        }
    }
    released.clear();
}

void DIBase::UnregisterDevices()
{
    std::vector<HolderPointer> released;
    {
        std::lock_guard<std::mutex> guard(devicesMutex_);
        for (auto& entry : devices_) {
            if (entry.second.get() == tServingHolder) {
                retiredHolders_.push_back(std::move(entry.second));
            } else {
                released.push_back(std::move(entry.second));
            }
        }
        devices_.clear();
        outages_.clear();
        TakeStoppableHolders(retiredHolders_, released);
    }
    released.clear();
}

void DIBase::CallbackDeviceCommand(const std::shared_ptr<Socket::ZMQ::Pull>& pull)
{
    // A throwing handler or a bad frame costs one message, never the
    // device's command thread or the process.
    try {
        Protocols::ProtocolV1 message;
        message.Load(pull->Receive());
        message.ForEach<Device>([this](const Device& device) {
            // Caught per device, so if the second of three devices throws, the third still gets
            // its commands. The outer handler covers receiving and loading the message.
            try {
                HandleDeviceCommands(device);
            } catch (const std::exception& error) {
                Log("Commands for device " + device.GetId() + " failed: " + error.what(), Log::LogLevel::ERROR);
            } catch (...) {
                Log("Commands for device " + device.GetId() + " failed: Unspecified exception occured.",
                    Log::LogLevel::ERROR);
            }
        });
    } catch (const std::exception& error) {
        Log(std::string("Device command message skipped: ") + error.what(), Log::LogLevel::ERROR);
    }
}

void DIBase::HandleDeviceCommands(const Device& device)
{
    Log("No command handler: commands for device " + device.GetId() + " dropped", Log::LogLevel::ERROR);
}

void DIBase::ServiceStopCallback()
{
    // The hook runs while the worker has not yet been told to end by this call.
    HandleServiceStop();
    SetAlive(false);
}

void DIBase::DeviceLostCallback(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) {
        Log("Device lost: " + id, Log::LogLevel::DEBUG);
        // Forgotten before the hook runs, so a hook that reports the device again registers it
        // anew. An id that is not in the table only logs a warning, and its hook still runs.
        UnregisterDevice(id);
        HandleDeviceLost(id);
    }
}

}  // namespace DeviceInterfaces
}  // namespace Tarnweld
