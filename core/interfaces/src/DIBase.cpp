/*
 * Keeps one entry per registered device: a holder with a push socket for reports and a pull socket
 * for commands. SendDeviceReport() looks the id up and has RegisterDevice() create a missing
 * entry; the holder's callback then feeds command messages to CallbackDeviceCommand(), which
 * passes each device to HandleDeviceCommands(). Removal takes the holder out of the table under
 * devicesMutex_ and releases it after unlocking. tServingHolder marks the thread that is running a
 * holder's callback; such a thread parks its own holder in retiredHolders_ instead of releasing
 * it.
 */
#include "tarnweld/core/DIBase.h"

#include <exception>
#include <iostream>
#include <utility>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/core/HubClient.h"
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
    std::lock_guard<std::mutex> guard(devicesMutex_);
    auto entry = devices_.find(id);
    if (entry == devices_.end()) {
        entry = RegisterDevice(id);
        // The report is dropped and the refusal is not remembered, so the device's next report
        // asks the hub again.
        if (entry == devices_.end()) {
            return;
        }
    }
    // Key and socket type must match what RegisterDevice() stored: for the id "lamp" the key is
    // "lamp-report" and the socket a Push.
    auto report = std::dynamic_pointer_cast<Socket::ZMQ::Push>(entry->second->GetSocket(id + "-report"));
    Protocols::ProtocolV1 message;
    message << device;
    message.Send(*report);
}

DIBase::TDevices::iterator DIBase::RegisterDevice(const std::string& id)
{
    const auto known = devices_.find(id);
    if (known != devices_.end()) {
        Log("Device with id: " + id + " already registered.", Log::LogLevel::WARN);
        return known;
    }

    const Modules::SHubReply reply =
        Modules::RequestFromHub(Modules::HubChannelAddress(Core::Channels::InterfaceRegister(interfaceId_).name), id,
                                Modules::kRegistrationPolicy, *this);
    bool accepted = reply.answered && reply.text == "OK";
    // Example: attempt 1 times out after 3000 ms and attempt 2 gets "NOK", so the device counts as
    // registered. A "NOK" on attempt 1 is a real refusal.
    if (!accepted && reply.answered && reply.text == "NOK" && reply.attempt > 1) {
        // The hub refuses only ids it already has: the attempt whose answer
        // was lost registered the device.
        Log("Device " + id + " was registered by an earlier, unanswered request", Log::LogLevel::INFO);
        accepted = true;
    }
    if (!accepted) {
        Log("Unable to register device with id: " + id, Log::LogLevel::WARN);
        return devices_.end();
    }

    auto push = std::make_shared<Socket::ZMQ::Push>(
        Socket::ZMQ::PathFromString(Modules::HubChannelAddress(Core::Channels::DeviceReport(id).name), false));
    auto pull = std::make_shared<Socket::ZMQ::Pull>(
        Socket::ZMQ::PathFromString(Modules::HubChannelAddress(Core::Channels::DeviceCommand(id).name), false));
    auto holder = std::make_shared<Socket::ZMQ::MultiSocketHolder>();
    // The callback gets the bare address, used only for comparison. Capturing the shared pointer
    // would make the holder own itself through its callback, and it would never be destroyed.
    const Socket::ZMQ::MultiSocketHolder* holderAddress = holder.get();
    holder->AddSocket(id + "-report", push);
    holder->AddSocket(id + "-command", pull, [this, pull, holderAddress]() {
        ServingScope serving(holderAddress);
        CallbackDeviceCommand(pull);
    });
    // A command may arrive before the entry is in the table. A handler that then reports or
    // unregisters waits for devicesMutex_, which the caller holds until the entry is there.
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
    std::vector<HolderPointer> released;
    {
        std::lock_guard<std::mutex> guard(devicesMutex_);
        const auto entry = devices_.find(id);
        if (entry == devices_.end()) {
            Log("Device with id: " + id + " not registered.", Log::LogLevel::WARN);
        } else {
            // Moved out before the erase, which would otherwise drop the table's reference, and
            // perhaps stop the holder, while the lock is held.
            HolderPointer holder = std::move(entry->second);
            devices_.erase(entry);
            if (holder.get() == tServingHolder) {
                retiredHolders_.push_back(std::move(holder));
            } else {
                released.push_back(std::move(holder));
            }
        }
        // Runs for an unknown id too, so any call from another thread clears holders left behind
        // by their own command threads.
        TakeStoppableHolders(retiredHolders_, released);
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
        // The loop left only moved-from, empty pointers behind; they must go before the lock does,
        // or a later report would find an entry without a holder.
        devices_.clear();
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
