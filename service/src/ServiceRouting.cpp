// Registration of applications, interfaces and devices, device reports,
// application requests and the system channel: the hub's side of every
// conversation with its modules.
#include <zmq.h>

#include <ctime>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "Channels.h"
#include "RequestFrames.h"
#include "Service.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/core/Registration.h"
#include "tarnweld/core/ServiceEvent.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace Tarnweld {
namespace Core {

namespace {

using Log::LogLevel;

// Key under which StartSystemSockets() stores the publisher and SendSystemAction() finds it again;
// both must use the same name.
constexpr const char* kSystemPublisher = "core-system-pub";
constexpr const char* kSystemSubscriber = "core-system-sub";
// Upper limit for one blocking send on a device's command socket, set in RegisterDevice().
constexpr int kCommandSendTimeoutMs = 1000;

// Address of the hub's own end of a channel. The system publisher and the registration and
// application Reply sockets use it; the system subscriber takes the channel's IPC path instead.
Socket::ZMQ::PathInproc HubEnd(const std::string& channelName)
{
    return Socket::ZMQ::PathInproc(channelName, false);
}

// Rethrows the stored exception so that the catch clauses can sort it by type. zmq::error_t must
// be caught before its base std::exception, or the "zmq exception" prefix would be lost. The
// pointer must not be null, so call this from inside a catch block with std::current_exception().
std::string DescribeException(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const zmq::error_t& caught) {
        return std::string("zmq exception: ") + caught.what();
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unspecified exception occured.";
    }
}

// A request is one frame holding one ProtocolV1 message.
bool LoadRequest(const std::vector<std::string>& frames, Protocols::ProtocolV1& message)
{
    if (frames.size() != 1) {
        return false;
    }
    // Only Exception means "not readable" here. Anything else passes through to the handler in
    // HandleApplicationRequest(), which also ends in an empty answer.
    try {
        message.Load(frames.front());
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

// --- system channel -------------------------------------------------------

void Service::SendSystemAction(const Event& event)
{
    // Failures are logged and not passed on, so a normal return does not prove that the event went
    // out. Callers such as the cache timer and the report handlers can therefore carry on with
    // their own work.
    try {
        std::lock_guard<std::mutex> guard(systemLock_);
        auto& socket = systemSockets_.GetSocket(kSystemPublisher);
        auto* publisher = dynamic_cast<Socket::ZMQ::Publish*>(socket.get());
        // Thrown only to reach the handler below, so a missing publisher becomes one logged error
        // like any other send failure.
        if (publisher == nullptr) {
            throw Exception(kServiceName, "system publisher missing");
        }
        Protocols::ProtocolV1 message;
        message << event;
        message.Send(*publisher);
    } catch (...) {
        Log("SendSystemAction:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
        return;
    }
    // The lock is already released here, so formatting and logging the event do not hold up other
    // threads that want to publish.
    std::ostringstream text;
    text << event;
    Log("sending action:\t" + text.str(), LogLevel::DEBUG);
}

void Service::StartSystemSockets()
{
    // Held until both holders have started. The cache timer already runs at this point, and an
    // event it wants to publish waits here instead of meeting a half-filled holder.
    std::lock_guard<std::mutex> guard(systemLock_);
    auto publisher = std::make_shared<Socket::ZMQ::Publish>(HubEnd(Channels::System().name));
    auto subscriber = std::make_shared<Socket::ZMQ::Subscribe>(
        Socket::ZMQ::PathIpc(Channels::IpcPath(Channels::System().name), false));
    auto applicationRegister = std::make_shared<Socket::ZMQ::Reply>(HubEnd(Channels::ApplicationsRegister().name));
    auto applicationUnregister = std::make_shared<Socket::ZMQ::Reply>(HubEnd(Channels::ApplicationsUnregister().name));
    auto interfaceRegister = std::make_shared<Socket::ZMQ::Reply>(HubEnd(Channels::InterfacesRegister().name));
    auto interfaceUnregister = std::make_shared<Socket::ZMQ::Reply>(HubEnd(Channels::InterfacesUnregister().name));

    // Added without a callback because nothing is received on it; SendSystemAction() fetches it by
    // name and sends.
    systemSockets_.AddSocket(kSystemPublisher, publisher);
    // The lambda holds its own shared reference, so the socket lives at least as long as the
    // callback that uses it. The registration sockets below follow the same pattern.
    systemEvents_.AddSocket(kSystemSubscriber, subscriber, [this, subscriber] { CallbackCoreSystem(*subscriber); });
    systemSockets_.AddSocket("application-reg", applicationRegister, [this, applicationRegister] {
        AnswerRegistration(*applicationRegister, "application registration",
                           [this](const std::string& id) { return RegisterApplication(id); });
    });
    systemSockets_.AddSocket("application-unreg", applicationUnregister, [this, applicationUnregister] {
        AnswerRegistration(*applicationUnregister, "application unregistration",
                           [this](const std::string& id) { return UnregisterApplication(id); });
    });
    systemSockets_.AddSocket("interface-reg", interfaceRegister, [this, interfaceRegister] {
        AnswerRegistration(*interfaceRegister, "interface registration",
                           [this](const std::string& id) { return RegisterInterface(id); });
    });
    systemSockets_.AddSocket("interface-unreg", interfaceUnregister, [this, interfaceUnregister] {
        AnswerRegistration(*interfaceUnregister, "interface unregistration",
                           [this](const std::string& id) { return UnregisterInterface(id); });
    });
    // Requests can arrive as soon as this returns, or even before. The handlers rely on the
    // topology and the device cache, which earlier start phases have already set up.
    systemSockets_.Start();
    systemEvents_.Start();
}

void Service::CallbackCoreSystem(Socket::ZMQ::Subscribe& socket)
{
    // Runs on the holder's thread, so no exception may leave it. Only the first frame is decoded,
    // and a message without an event ends in the "action not found" warning.
    try {
        const auto frames = RequestFrames::Receive(socket);
        if (frames.empty()) {
            return;
        }
        Protocols::ProtocolV1 message;
        message.Load(frames.front());
        message.ForEach<Event>([this](const Event& event) { HandleSystemEvent(event); },
                               [this] { Log("CallbackCoreSystem:\taction not found", LogLevel::WARN); });
    } catch (const Exception& error) {
        Log(std::string("CallbackCoreSystem:\t") + error.what(), LogLevel::ERROR);
    } catch (...) {
        Log("CallbackCoreSystem:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
}

void Service::HandleSystemEvent(const Event& event)
{
    switch (event.GetEventType()) {
    case EVENT_TYPE_SERVICE: {
        ServiceEvent serviceEvent;
        serviceEvent.Decode(event);
        // Stopping only clears the alive flag; the service thread notices it in RunMainLoop() and
        // does the real work in StopAll(). A SIGTERM, for example, becomes a published stop event,
        // comes back through CallbackCoreSystem() and ends here. The stop event that StopAll()
        // sends may arrive here too and just clears the flag again.
        if (serviceEvent.GetValue() == ServiceEvent::kServiceStop) {
            SetAlive(false);
        }
        Log("received service event: 2", LogLevel::DEBUG);
        break;
    }
    // The hub publishes these events itself and receives them back. Without this case every device
    // report would be logged as an unknown action.
    case EVENT_TYPE_DEVICE:
        break;
    default:
        Log("unknown action detected: " + event.ToJsonText(), LogLevel::WARN);
        break;
    }
}

// --- registration ---------------------------------------------------------

void Service::AnswerRequest(Socket::ZMQ::Reply& socket, const std::string& what,
                            const std::function<std::string(const std::vector<std::string>&)>& answer)
{
    std::vector<std::string> frames;
    try {
        frames = RequestFrames::Receive(socket);
    } catch (...) {
        Log(what + ":\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
    if (frames.empty()) {
        return;  // nothing was received, so nothing may be answered
    }
    std::string reply = Registration::kRefused;
    try {
        reply = answer(frames);
    } catch (...) {
        Log(what + ":\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
        reply = Registration::kRefused;
    }
    try {
        socket.Send(reply);
    } catch (...) {
        Log(what + ":\tunable to answer: " + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
}

void Service::AnswerRegistration(Socket::ZMQ::Reply& socket, const std::string& what,
                                 const std::function<bool(const std::string&)>& operation)
{
    AnswerRequest(socket, what, [this, &what, &operation](const std::vector<std::string>& frames) {
        if (frames.size() != 1 || frames.front().empty()) {
            Log(what + ":\tunusable request of " + std::to_string(frames.size()) +
                    " frame(s); expected one frame holding an id",
                LogLevel::WARN);
            return Registration::kRefused;
        }
        return operation(frames.front()) ? Registration::kAccepted : Registration::kRefused;
    });
}

void Service::AnswerDeviceRegistration(Socket::ZMQ::Reply& socket, const std::string& interfaceId)
{
    const std::string what = "device registration for " + interfaceId;
    AnswerRequest(socket, what, [this, &what, &interfaceId](const std::vector<std::string>& frames) {
        const bool plain = frames.size() == 1;
        const bool ownedQuery = frames.size() == 2 && frames[1] == Registration::kOwnedQuery;
        if ((!plain && !ownedQuery) || frames.front().empty()) {
            Log(what + ":\tunusable request of " + std::to_string(frames.size()) +
                    " frame(s); expected one frame holding an id, optionally followed by \"" +
                    Registration::kOwnedQuery + "\"",
                LogLevel::WARN);
            return Registration::kRefused;
        }
        if (plain) {
            return RegisterDevice(interfaceId, frames.front()) ? Registration::kAccepted : Registration::kRefused;
        }
        switch (RegisterOrConfirmDevice(interfaceId, frames.front())) {
        case EDeviceRegistration::REGISTERED:
            return Registration::kAccepted;
        case EDeviceRegistration::OWNED:
            return Registration::kOwned;
        case EDeviceRegistration::REFUSED:
            break;
        }
        return Registration::kRefused;
    });
}

std::shared_ptr<Route> Service::NewRoute()
{
    // The route refers to the hub, both directly and through the captured this, so it must not be
    // used after the hub is gone. The destructor closes the routes still held by the table.
    return std::make_shared<Route>(*this, [this](const std::string& warning) { Log(warning, LogLevel::WARN); });
}

bool Service::CommitRoute(EKind kind, const std::string& id, const std::shared_ptr<Route>& route)
{
    if (routes_.Commit(kind, id, route)) {
        return true;
    }
    // The route may already be started when the table refuses it, so its handlers and channels
    // have to be shut down here; no table entry will do it later.
    route->Close();
    Log("Registration of " + id + " refused: the hub is stopping.", LogLevel::WARN);
    return false;
}

// Works in the order reserve, build, commit, topology. The reservation comes first so that two
// requests for one id cannot both create its channel: the second gets false, which the caller
// answers with NOK. The application appears in the topology only once its route is in the table.
bool Service::RegisterApplication(const std::string& applicationId)
{
    Log("Registering application in topology: " + applicationId, LogLevel::INFO);
    if (!routes_.Reserve(EKind::APPLICATION, applicationId)) {
        return false;
    }
    try {
        const auto channel = Channels::ApplicationRequest(applicationId);
        auto route = NewRoute();
        route->OpenChannel(channel);
        auto socket = std::make_shared<Socket::ZMQ::Reply>(HubEnd(channel.name));
        route->Holder().AddSocket(applicationId + "-socket", socket,
                                  [this, socket] { HandleApplicationRequest(*socket); });
        // Requests may be handled from here on, before the commit. That works because
        // HandleApplicationRequest() looks up devices and never the application's own route.
        route->Start();
        if (!CommitRoute(EKind::APPLICATION, applicationId, route)) {
            return false;
        }
    } catch (...) {
        // Gives the id back so that a later attempt can reserve it again. The rethrown exception
        // reaches AnswerRegistration(), which answers NOK.
        routes_.Cancel(EKind::APPLICATION, applicationId);
        throw;
    }
    if (const auto topology = TopologyRef()) {
        topology->AddApplication(applicationId);
    }
    return true;
}

bool Service::UnregisterApplication(const std::string& applicationId)
{
    // Remove() takes the entry out of the table and hands over its route, so a repeated request
    // finds nothing and gets false instead of closing the same route twice.
    std::shared_ptr<Route> route;
    if (routes_.Remove(EKind::APPLICATION, applicationId, route) != RoutingTable::ERemoval::REMOVED) {
        Log("Application " + applicationId + " was not registered.", LogLevel::WARN);
        return false;
    }
    route->Close();  // the request thread stops, then the channel closes
    if (const auto topology = TopologyRef()) {
        topology->RemoveApplication(applicationId);
    }
    return true;
}

bool Service::RegisterInterface(const std::string& interfaceId)
{
    Log("Registering interface in topology: " + interfaceId, LogLevel::INFO);
    if (!routes_.Reserve(EKind::INTERFACE, interfaceId)) {
        Log("Unable to register interface: " + interfaceId, LogLevel::WARN);
        return false;
    }
    if (const auto topology = TopologyRef()) {
        topology->AddInterface(interfaceId);
    }
    bool committed = false;
    try {
        const auto registerChannel = Channels::InterfaceRegister(interfaceId);
        const auto unregisterChannel = Channels::InterfaceUnregister(interfaceId);
        auto route = NewRoute();
        route->OpenChannel(registerChannel);
        route->OpenChannel(unregisterChannel);
        auto registerSocket = std::make_shared<Socket::ZMQ::Reply>(HubEnd(registerChannel.name));
        auto unregisterSocket = std::make_shared<Socket::ZMQ::Reply>(HubEnd(unregisterChannel.name));
        auto& holder = route->Holder();
        holder.AddSocket(interfaceId + "-register", registerSocket, [this, registerSocket, interfaceId] {
            AnswerDeviceRegistration(*registerSocket, interfaceId);
        });
        holder.AddSocket(interfaceId + "-unregister", unregisterSocket, [this, unregisterSocket, interfaceId] {
            AnswerRegistration(
                *unregisterSocket, "device unregistration for " + interfaceId,
                [this, interfaceId](const std::string& id) { return UnregisterDevice(interfaceId, id); });
        });
        route->Start();
        committed = CommitRoute(EKind::INTERFACE, interfaceId, route);
    } catch (...) {
        routes_.Cancel(EKind::INTERFACE, interfaceId);
        if (const auto topology = TopologyRef()) {
            topology->RemoveInterface(interfaceId);
        }
        throw;
    }
    if (!committed) {
        if (const auto topology = TopologyRef()) {
            topology->RemoveInterface(interfaceId);
        }
    }
    return committed;
}

bool Service::UnregisterInterface(const std::string& interfaceId)
{
    Log("Removing interface from topology: " + interfaceId, LogLevel::INFO);
    std::shared_ptr<Route> route;
    if (routes_.Remove(EKind::INTERFACE, interfaceId, route) != RoutingTable::ERemoval::REMOVED) {
        Log("Interface " + interfaceId + " was not registered.", LogLevel::WARN);
        return false;
    }
    // Closed before the topology entry goes, so that no device registration is still being served
    // for an interface that is no longer listed.
    route->Close();
    if (const auto topology = TopologyRef()) {
        topology->RemoveInterface(interfaceId);
    }
    return true;
}

bool Service::RegisterDevice(const std::string& interfaceId, const std::string& deviceId)
{
    switch (RegisterOrConfirmDevice(interfaceId, deviceId)) {
    case EDeviceRegistration::REGISTERED:
        return true;
    case EDeviceRegistration::OWNED:
        // Asked without the owned query: a repeat is refused, as it always was.
        Log("Unable to register device: " + deviceId, LogLevel::WARN);
        return false;
    case EDeviceRegistration::REFUSED:
        break;
    }
    return false;
}

Service::EDeviceRegistration Service::RegisterOrConfirmDevice(const std::string& interfaceId,
                                                              const std::string& deviceId)
{
    Log("Registering device: " + deviceId, LogLevel::INFO);
    // The reservation makes a second registration of the id fail here from
    // now on, even while this one is still creating channels. Only a device
    // whose route is complete has an owner; an interface's registrations
    // are answered one after the other, so its own reservation is never
    // still open here.
    if (!routes_.Reserve(EKind::DEVICE, deviceId, interfaceId)) {
        if (!interfaceId.empty() && !routes_.IsClosed() && routes_.OwnerOf(deviceId) == interfaceId) {
            Log("Device " + deviceId + " is already registered by interface " + interfaceId + ".", LogLevel::INFO);
            return EDeviceRegistration::OWNED;
        }
        Log("Unable to register device: " + deviceId, LogLevel::WARN);
        return EDeviceRegistration::REFUSED;
    }
    try {
        const auto reportChannel = Channels::DeviceReport(deviceId);
        const auto commandChannel = Channels::DeviceCommand(deviceId);
        auto route = NewRoute();
        // One device, one interface: the hub's own sockets take the channels'
        // addresses, with nothing forwarding in between.
        auto report = route->BindChannel<Socket::ZMQ::Pull>(reportChannel);
        auto command = route->BindChannel<Socket::ZMQ::Push>(commandChannel);
        // Commands pile up in the channel while the interface does not read
        // them; a full queue must not block an application's request thread
        // for good.
        const int sendTimeoutMs = kCommandSendTimeoutMs;
        if (zmq_setsockopt(command->GetZmqSocket(), ZMQ_SNDTIMEO, &sendTimeoutMs, sizeof sendTimeoutMs) != 0) {
            throw zmq::error_t();
        }
        route->Holder().AddSocket(deviceId + "-report", report, [this, report] { CallbackDeviceReport(*report); });
        route->Holder().AddSocket(deviceId + "-command", command);
        route->SetCommandSocket(command);
        route->Start();
        if (!CommitRoute(EKind::DEVICE, deviceId, route)) {
            return EDeviceRegistration::REFUSED;
        }
    } catch (...) {
        routes_.Cancel(EKind::DEVICE, deviceId);
        throw;
    }
    if (const auto topology = TopologyRef()) {
        topology->AddDevice(interfaceId, deviceId);
    }
    Log("Device registered: " + deviceId, LogLevel::DEBUG);
    return EDeviceRegistration::REGISTERED;
}

bool Service::UnregisterDevice(const std::string& interfaceId, const std::string& deviceId)
{
    Log("Unregistering device: " + deviceId, LogLevel::INFO);
    std::shared_ptr<Route> route;
    // Ownership is checked by the table in the same step as the removal. If "if1" registered
    // "dev1", then ("if2", "dev1") gives NOT_OWNER and changes nothing, while ("if1", "dev1") or
    // ("", "dev1") gives REMOVED. Only REMOVED goes on to use the route.
    switch (routes_.Remove(EKind::DEVICE, deviceId, route, interfaceId)) {
    case RoutingTable::ERemoval::REMOVED:
        break;
    case RoutingTable::ERemoval::NOT_OWNER:
        Log("Device " + deviceId + " was not registered by interface " + interfaceId + ".", LogLevel::WARN);
        return false;
    case RoutingTable::ERemoval::UNKNOWN:
        Log("Device " + deviceId + " was not registered.", LogLevel::WARN);
        return false;
    }
    // The holder stops (no report of the device is handled any more), then
    // the addresses are given back, so that the id can be registered again
    // as soon as this returns.
    route->Close();
    if (const auto topology = TopologyRef()) {
        // An expired device comes without an interface id, so the topology has to find it by the
        // device id alone.
        if (interfaceId.empty()) {
            topology->RemoveDevice(deviceId);
        } else {
            topology->RemoveDevice(interfaceId, deviceId);
        }
    }
    Log("Device unregistered: " + deviceId, LogLevel::DEBUG);
    return true;
}

// --- devices --------------------------------------------------------------

void Service::CallbackDeviceReport(Socket::ZMQ::Pull& socket)
{
    // A Pull socket has no way to answer, so an unreadable report is logged and dropped. As on the
    // system channel, only the first frame is decoded and no exception leaves the handler.
    try {
        const auto frames = RequestFrames::Receive(socket);
        if (frames.empty()) {
            return;
        }
        Protocols::ProtocolV1 message;
        message.Load(frames.front());
        message.ForEach<Tarnweld::Device>([this](const Tarnweld::Device& device) { HandleDeviceReport(device); },
                                          [this] { Log("CallbackDeviceReport:\tdevice not found", LogLevel::WARN); });
    } catch (const Exception& error) {
        Log(std::string("CallbackDeviceReport:\t") + error.what(), LogLevel::ERROR);
    } catch (...) {
        Log("CallbackDeviceReport:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
}

void Service::HandleDeviceReport(const Tarnweld::Device& device)
{
    const auto cache = CacheRef();
    if (!cache) {
        return;  // the hub is stopping
    }
    const std::string& id = device.GetId();
    bool discovered = false;
    {
        std::lock_guard<std::mutex> guard(deviceReportMutex_);
        discovered = cache->GetItemFromCache(id) == nullptr;
        auto copy = std::make_shared<Tarnweld::Device>(device);
        stateChanges_.Record(device, static_cast<std::uint32_t>(std::time(nullptr)));
        if (discovered) {
            cache->AddItemToCache(id, std::move(copy));
        } else {
            cache->UpdateItemInCache(id, std::move(copy));
        }
    }
    if (discovered) {
        Log("New device discovered: " + id, LogLevel::INFO);
        SendSystemAction(DeviceEvent(DeviceEvent::kDevicesDiscovered, {id}).Encode());
    } else {
        SendSystemAction(DeviceEvent(DeviceEvent::kDevicesUpdated, {id}).Encode());
    }
}

void Service::HandleApplicationRequest(Socket::ZMQ::Reply& socket)
{
    std::vector<std::string> frames;
    try {
        frames = RequestFrames::Receive(socket);
    } catch (...) {
        Log("HandleApplicationRequest:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
    if (frames.empty()) {
        return;
    }
    // Whatever goes wrong, the requester gets a message (an empty one for a
    // request that cannot be read) so that its REQ socket stays usable.
    Protocols::ProtocolV1 reply;
    try {
        Protocols::ProtocolV1 message;
        if (!LoadRequest(frames, message)) {
            Log("HandleApplicationRequest:\trequest is not one ProtocolV1 message; answered empty", LogLevel::WARN);
        } else {
            const auto cache = CacheRef();
            // Each requested device adds exactly one entry to the reply, in order. For an invalid
            // device, a cached "dev1" and an unknown "dev9", the reply holds an empty device, the
            // cached dev1 and a device carrying just the id dev9.
            message.ForEach<Tarnweld::Device>([this, &cache, &reply](const Tarnweld::Device& request) {
                if (!request.IsValid()) {
                    reply << Tarnweld::Device();
                    return;
                }
                // A copy, since reports can change the cached device while it is being written to
                // the reply. Without a cache, as during shutdown, the device counts as not found.
                const auto cached = cache ? cache->GetItemCopy(request.GetId()) : nullptr;
                const auto* cachedDevice = dynamic_cast<const Tarnweld::Device*>(cached.get());
                if (cachedDevice != nullptr) {
                    // The reply carries the state copied before the command was forwarded, so it
                    // shows neither the command's effect nor whether it was delivered. A command
                    // for a device that is not in the cache is not forwarded.
                    if (request.Commands().Size() != 0) {
                        ForwardCommand(request);
                    }
                    reply << *cachedDevice;
                } else {
                    Log("Device not found: " + request.GetId(), LogLevel::WARN);
                    reply << Tarnweld::Device(request.GetId());
                }
            });
        }
    } catch (...) {
        Log("HandleApplicationRequest:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
        // Drops the entries gathered so far, because a partial reply could be taken for a complete
        // one.
        reply.DiscardData();
    }
    try {
        reply.Send(socket);
    } catch (...) {
        Log("HandleApplicationRequest:\tunable to answer: " + DescribeException(std::current_exception()),
            LogLevel::ERROR);
    }
}

void Service::ForwardCommand(const Tarnweld::Device& device)
{
    const std::string& id = device.GetId();
    // The shared reference keeps the route object alive if the device is unregistered while the
    // command is being sent. A null result is treated below like a route without a command socket.
    const auto route = routes_.Find(EKind::DEVICE, id);
    Protocols::ProtocolV1 message;
    message << device;
    // This runs on the application's request thread. When the device's queue is full, the send
    // timeout limits the wait, so the requester's answer is delayed but not blocked for good.
    switch (route ? route->SendCommand(static_cast<std::string>(message)) : Route::ESendResult::NO_SOCKET) {
    case Route::ESendResult::SENT:
        break;
    case Route::ESendResult::NO_SOCKET:
        Log("Device: " + id + " wasn't registered.", LogLevel::WARN);
        break;
    case Route::ESendResult::REFUSED:
        Log("Device: " + id + " does not take commands; command dropped.", LogLevel::WARN);
        break;
    }
}

void Service::CheckDeviceCache()
{
    try {
        const auto cache = CacheRef();
        if (!cache) {
            return;
        }
        std::vector<std::string> expired;
        cache->CheckCacheItemsValidity(expired);
        if (expired.empty()) {
            return;
        }
        SendSystemAction(DeviceEvent(DeviceEvent::kDevicesLost, expired).Encode());
        for (const auto& id : expired) {
            stateChanges_.Forget(id);
            UnregisterDevice("", id);
            Log("Device lost: " + id, LogLevel::DEBUG);
        }
    } catch (...) {
        Log("CheckDeviceCache:\t" + DescribeException(std::current_exception()), LogLevel::ERROR);
    }
}

}  // namespace Core
}  // namespace Tarnweld
