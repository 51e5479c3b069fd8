#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "IPC.h"
#include "LoadList.h"
#include "Route.h"
#include "RuntimeDirectory.h"
#include "RoutingTable.h"
#include "StateChanges.h"
#include "Topology.h"
#include "tarnweld/base/SignalDispatcher.h"
#include "tarnweld/base/Timer.h"
#include "tarnweld/core/Cache.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/IService.h"
#include "tarnweld/core/LogServer.h"
#include "tarnweld/core/ModuleLoader.h"
#include "tarnweld/core/PluginLoader.h"
#include "tarnweld/core/ServiceBase.h"
#include "tarnweld/ipc/MultiSocketHolder.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {
namespace Core {

// The hub's hold on its runtime directory: prepares the directory and takes
// the single-instance lock there. A base class of the hub, listed first, so
// that the lock is held before anything else is made and given up only
// after the hub's channels (in the IPC base) have been released: a hub
// started next can never bind a path that this one still has to close.
class SingleInstanceGuard {
protected:
    SingleInstanceGuard();

private:
    std::unique_ptr<SingleInstanceLock> lock_;
};

// The hub. Start() runs the whole life on the service thread: log server,
// channels, configuration, topology, device cache, plug-ins, the hub's own
// sockets, signal handling and modules, then serves until a stop event
// arrives on core/system, then stops everything in order.
//
// Always created with std::make_shared: plug-ins get a shared reference to
// the hub, and the termination handler reaches it through a weak one.
class Service : private SingleInstanceGuard,
                public IService,
                public IPC,
                public Services::ServiceBase,
                public std::enable_shared_from_this<IService> {
public:
    static constexpr const char* kServiceName = "TarnweldCore";

    Service();
    // Prepares the runtime directory (Channels::RuntimeDirectory(); an
    // unsafe one is refused with an ERROR line on standard error and an
    // Exception) and takes the single-instance lock there; throws
    // Exception("TarnweldCore", "process already started.") when another hub
    // holds it.
    explicit Service(const std::string& configPath);
    ~Service() override;

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The lowest level the hub prints on standard output (before Start).
    void SetOutputLogLevel(Log::ELogLevel level) { outputLogLevel_ = level; }

    // True once the start sequence has been completed ("Service started.").
    bool HasStarted() const { return started_; }
    // True when the service thread ended through an exception.
    bool HasFailed() const { return failed_; }

    Serializer::Json GetTopology() override;
    Serializer::Json GetModules() override;
    Serializer::Json GetModuleStatus(const std::string& moduleId) override;
    Serializer::Json GetPlugins() override;
    Serializer::Json GetDevices() override;
    Serializer::Json GetDevice(const std::string& deviceId) override;
    Serializer::Json GetDeviceStates(const std::string& deviceId) override;
    Serializer::Json GetChannels() override;

    // Registration and routing; each answers true for "OK", false for "NOK".
    bool RegisterApplication(const std::string& applicationId);
    bool UnregisterApplication(const std::string& applicationId);
    bool RegisterInterface(const std::string& interfaceId);
    bool UnregisterInterface(const std::string& interfaceId);
    bool RegisterDevice(const std::string& interfaceId, const std::string& deviceId);
    // A device registration that tells a refusal from a device the asking
    // interface registered already (its channels are open; the interface may
    // use them again). RegisterDevice() is true for REGISTERED only.
    enum class EDeviceRegistration { REGISTERED, OWNED, REFUSED };
    EDeviceRegistration RegisterOrConfirmDevice(const std::string& interfaceId, const std::string& deviceId);
    // Only the interface that registered the device may unregister it. An
    // empty interface id is the hub's own removal of an expired device: it
    // removes the device whichever interface registered it.
    bool UnregisterDevice(const std::string& interfaceId, const std::string& deviceId);

    // Publishes the event on core/system under the system lock.
    void SendSystemAction(const Event& event);

protected:
    void Worker() override;
    void LogChannelAction(const std::string& message) override;

private:
    using EKind = RoutingTable::EKind;

    // Start and stop phases of Worker().
    void StartChannels();
    void StartConfiguration();
    void StartTopology();
    void StartDeviceCache();
    void StartPlugins();
    void StartSystemSockets();
    void StartSignalHandling();
    void StartModules();
    void RunMainLoop();
    void StopAll();
    // After a failed start: drops the loaders (plug-ins hold a reference to
    // the hub, which would otherwise never be destroyed) and the timer.
    void ReleaseAfterFailure();
    void ReadPluginList();
    void ReadModuleList();

    // Socket handlers; each one catches everything, and every handler of a
    // Reply socket sends exactly one answer per request.
    void AnswerRegistration(Socket::ZMQ::Reply& socket, const std::string& what,
                            const std::function<bool(const std::string&)>& operation);
    // The device registration channel of an interface: the plain request is
    // answered "OK"/"NOK" as every registration; a request that carries the
    // owned query may also be answered "OWNED" (see Registration.h).
    void AnswerDeviceRegistration(Socket::ZMQ::Reply& socket, const std::string& interfaceId);
    // Receives one request and sends the one answer that answer() gives for
    // its frames; "NOK" when answer() throws. Nothing is sent when nothing
    // was received.
    void AnswerRequest(Socket::ZMQ::Reply& socket, const std::string& what,
                       const std::function<std::string(const std::vector<std::string>&)>& answer);
    void HandleApplicationRequest(Socket::ZMQ::Reply& socket);
    void CallbackDeviceReport(Socket::ZMQ::Pull& socket);
    void CallbackCoreSystem(Socket::ZMQ::Subscribe& socket);
    void HandleSystemEvent(const Event& event);
    void HandleDeviceReport(const Tarnweld::Device& device);
    void ForwardCommand(const Tarnweld::Device& device);
    void CheckDeviceCache();

    // Shared members that other threads read; copies are taken under
    // membersMutex_.
    std::shared_ptr<Cache> CacheRef() const;
    std::shared_ptr<Topology::Topology> TopologyRef() const;
    // A route whose channel failures are logged at WARN.
    std::shared_ptr<Route> NewRoute();
    // Stores the route of a reservation, or closes it when the table was
    // closed meanwhile (the hub is going down).
    bool CommitRoute(EKind kind, const std::string& id, const std::shared_ptr<Route>& route);

    // The shared members below are set and released by the service thread and
    // read by poll, timer and plug-in threads; the pointers are guarded by
    // membersMutex_ (read the loaders only while holding it, so that they are
    // never destroyed on a reader's thread).
    mutable std::mutex membersMutex_;
    std::shared_ptr<Config> config_;
    std::shared_ptr<Log::LogServer> logServer_;
    Log::ELogLevel outputLogLevel_ = Log::LogLevel::ALL;
    std::shared_ptr<Tarnweld::Plugins::PluginLoader> pluginLoader_;
    std::shared_ptr<Modules::ModuleLoader> moduleLoader_;
    std::shared_ptr<Cache> deviceCache_;
    std::shared_ptr<Timer> deviceCacheTimer_;
    std::shared_ptr<Topology::Topology> topology_;

    // Serialises every use of the system sockets: "core-system-pub" is
    // used from many threads.
    std::mutex systemLock_;
    Socket::ZMQ::MultiSocketHolder systemSockets_;
    // The hub's own subscriber on core/system. It receives every event the
    // hub publishes; in a holder of its own, each one is handled without the
    // registration sockets being looked at again.
    Socket::ZMQ::MultiSocketHolder systemEvents_;
    std::shared_ptr<SignalDispatcher> signalDispatcher_;
    // Applications, interfaces and devices with their routes.
    RoutingTable routes_;

    // Makes "is it in the cache, then add or update" one step, so that two
    // reports of one device never both count as its discovery.
    std::mutex deviceReportMutex_;
    // When each cached device's states last changed, for the plug-ins.
    StateChanges stateChanges_;

    // Written and read by the service thread only.
    LoadList::TLoadList moduleList_;
    LoadList::TLoadList pluginList_;

    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace Core
}  // namespace Tarnweld
