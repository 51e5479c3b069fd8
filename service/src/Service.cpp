#include "Service.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>
#include <zmq.hpp>

#include "Channels.h"
#include "CommandLine.h"
#include "RuntimeDirectory.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/ServiceEvent.h"
#include "tarnweld/core/ServiceIPlugin.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Core {

namespace {

using Log::LogLevel;

constexpr unsigned kDeviceCacheCheckMs = 1000;

// The fixed pauses between start and stop phases. sleep_for resumes after a
// signal until the full time has passed.
void Pause(unsigned seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace

// The runtime directory must be safe before anything is bound in it, and
// the lock taken before any channel is bound: binding a path removes a file
// already there, the socket of a running hub included.
SingleInstanceGuard::SingleInstanceGuard()
{
    const std::string directory = Channels::RuntimeDirectory();
    const std::string fault = PrepareRuntimeDirectory(directory);
    if (!fault.empty()) {
        // No log server runs yet: the line goes to standard error.
        std::cerr << Log::LogEntry(Service::kServiceName, fault, LogLevel::ERROR)
                         .AsFormattedString(Log::LogEntry::kLinePattern)
                  << std::flush;
        throw Exception(Service::kServiceName, fault);
    }
    lock_ = std::make_unique<SingleInstanceLock>(Channels::LockPath());
}

Service::Service() : Service(kDefaultConfigPath) {}

Service::Service(const std::string& configPath) : ServiceBase(kServiceName)
{
    SetConfigPath(configPath);
}

Service::~Service()
{
    CancelThread();
    // Nothing may register while the routes go: first the system sockets
    // stop serving application and interface registrations (their handlers
    // use the shared members, which still exist), then the cache timer stops
    // removing expired devices, then the table closes, which refuses the
    // device registrations that interface routes may still be serving.
    signalDispatcher_.reset();
    systemSockets_.RequestStop();
    systemEvents_.RequestStop();
    systemSockets_.Stop();
    systemEvents_.Stop();
    // The timer is moved out under the lock but destroyed after it. Its callback takes
    // membersMutex_ through CacheRef(), so waiting for a running callback while holding the mutex
    // would deadlock.
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        timer.swap(deviceCacheTimer_);
    }
    timer.reset();
    Route::CloseTogether(routes_.Close());
}

void Service::LogChannelAction(const std::string& message)
{
    Log(message, LogLevel::DEBUG);
}

void Service::Worker()
{
    try {
        // Start
        {
            auto logServer = std::make_shared<Log::LogServer>();
            logServer->SetOutputLevel(outputLogLevel_);
            std::lock_guard<std::mutex> guard(membersMutex_);
            logServer_ = std::move(logServer);
        }
        Log("starting log server", LogLevel::DEBUG);
        Pause(1);
        StartChannels();
        StartConfiguration();
        Log(std::string("starting ") + kServiceName + " service v" + kProgramVersion, LogLevel::INFO);
        StartTopology();
        StartDeviceCache();
        StartPlugins();
        StartSystemSockets();
        StartSignalHandling();
        Pause(1);
        StartModules();
        Pause(1);
        SendSystemAction(ServiceEvent(ServiceEvent::kServiceStart).Encode());
        Log("Service started.", LogLevel::INFO);
        started_ = true;

        RunMainLoop();
        StopAll();
    } catch (...) {
        failed_ = true;
        ReleaseAfterFailure();
        throw;  // the service base logs it at FATAL
    }
}

void Service::StartChannels()
{
    // The log channel is created first and gets a second of its own. StartSystemSockets() later
    // opens the hub's ends of the five channels that follow.
    CreateChannel(Channels::LogInput());
    Pause(1);
    CreateChannel(Channels::System());
    CreateChannel(Channels::ApplicationsRegister());
    CreateChannel(Channels::ApplicationsUnregister());
    CreateChannel(Channels::InterfacesRegister());
    CreateChannel(Channels::InterfacesUnregister());
    Log("starting channels", LogLevel::INFO);
}

void Service::StartConfiguration()
{
    Log("reading config: " + GetConfigPath(), LogLevel::DEBUG);
    auto config = std::make_shared<Config>(GetConfigPath());
    std::lock_guard<std::mutex> guard(membersMutex_);
    config_ = std::move(config);
}

void Service::StartTopology()
{
    Log("initializing topology", LogLevel::INFO);
    auto topology = std::make_shared<Topology::Topology>();
    topology->InitializeLogClient(GetLogClient());
    std::lock_guard<std::mutex> guard(membersMutex_);
    topology_ = std::move(topology);
}

void Service::StartDeviceCache()
{
    Log("starting device cache", LogLevel::INFO);
    auto cache = std::make_shared<Cache>("DeviceCache");
    cache->InitializeLogClient(GetLogClient());
    {
        // The cache is published before the timer exists, because the timer's CheckDeviceCache()
        // looks it up through CacheRef() and does nothing while it is null.
        std::lock_guard<std::mutex> guard(membersMutex_);
        deviceCache_ = std::move(cache);
    }
    auto timer = std::make_shared<Timer>([this] { CheckDeviceCache(); }, kDeviceCacheCheckMs, true, true, "Timer");
    std::lock_guard<std::mutex> guard(membersMutex_);
    deviceCacheTimer_ = std::move(timer);
}

void Service::StartPlugins()
{
    Log("starting plugin loader", LogLevel::INFO);
    auto loader = std::make_shared<Tarnweld::Plugins::PluginLoader>();
    loader->InitializeLogClient(GetLogClient());
    {
        // The lock covers just the assignment. ReadPluginList() locks the same non-recursive mutex
        // and would deadlock if it were still held, and it expects pluginLoader_ to be set
        // already.
        std::lock_guard<std::mutex> guard(membersMutex_);
        pluginLoader_ = loader;
    }
    ReadPluginList();
    if (!loader) {
        Log("Unable to load plugins. Plugin loader not started.", LogLevel::WARN);
        return;
    }
    loader->LoadItems(pluginList_);
    // Throws std::bad_weak_ptr unless a shared_ptr owns the hub. Plug-ins keep this strong
    // reference, so the loader must be released before the hub can be destroyed.
    const std::shared_ptr<IService> self = shared_from_this();
    for (const auto& id : loader->ItemsList()) {
        const auto plugin = loader->GetPlugin(id);
        // Plug-ins that do not implement ServiceIPlugin yield a null pointer here and are simply
        // left without a reference to the hub.
        if (auto* servicePlugin = dynamic_cast<Plugins::ServiceIPlugin*>(plugin.get())) {
            servicePlugin->SetService(self);
        }
    }
}

void Service::StartModules()
{
    Log("starting module loader", LogLevel::INFO);
    auto loader = std::make_shared<Modules::ModuleLoader>();
    loader->InitializeLogClient(GetLogClient());
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        moduleLoader_ = loader;
    }
    ReadModuleList();
    if (!loader) {
        Log("Unable to load modules. Module loader not started.", LogLevel::WARN);
        return;
    }
    loader->LoadItems(moduleList_);
}

void Service::ReadPluginList()
{
    std::shared_ptr<Config> config;
    bool loaderExists = false;
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        config = config_;
        loaderExists = pluginLoader_ != nullptr;
    }
    if (!loaderExists) {
        Log("Unable to read plugins config. Plugin loader not started.", LogLevel::WARN);
        return;
    }
    // A missing section is only a warning: the start goes on, and LoadItems() gets pluginList_ as
    // it stands.
    if (!config || !LoadList::Read(*config, "plugins", "plugin", pluginList_)) {
        Log("Unable to read plugins config. No valid 'plugins' section in config.", LogLevel::WARN);
    }
}

void Service::ReadModuleList()
{
    std::shared_ptr<Config> config;
    bool loaderExists = false;
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        config = config_;
        loaderExists = moduleLoader_ != nullptr;
    }
    if (!loaderExists) {
        Log("Unable to read modules config. Module loader not started.", LogLevel::WARN);
        return;
    }
    if (!config || !LoadList::Read(*config, "modules", "module", moduleList_)) {
        Log("Unable to read modules config. No valid 'modules' section in config.", LogLevel::WARN);
    }
}

void Service::StartSignalHandling()
{
    auto dispatcher = std::make_shared<SignalDispatcher>();
    // Handlers run on the dispatcher's own thread, never inside the signal
    // handler, so publishing under the system lock is safe here. The weak
    // reference keeps a late signal from reaching a hub being destroyed.
    const std::weak_ptr<IService> weakSelf = weak_from_this();
    const auto handler = [weakSelf](int) {
        const auto self = weakSelf.lock();
        if (self) {
            static_cast<Service*>(self.get())->SendSystemAction(ServiceEvent(ServiceEvent::kServiceStop).Encode());
        }
    };
    dispatcher->RegisterSignalHandler(SIGINT, handler);
    dispatcher->RegisterSignalHandler(SIGTERM, handler);
    // A hangup (a closed terminal, a service manager's reload) must not end
    // the hub; the configuration is read again only by a restart, which the
    // service manager does when the configuration changes.
    dispatcher->RegisterSignalHandler(SIGHUP, [weakSelf](int) {
        if (const auto self = weakSelf.lock()) {
            static_cast<Service*>(self.get())
                ->Log("SIGHUP received; the hub goes on (a restart reads the configuration again)", LogLevel::INFO);
        }
    });
    signalDispatcher_ = std::move(dispatcher);
}

void Service::RunMainLoop()
{
    // The stop flag is looked at once a second, so StopAll() begins up to about a second after
    // HandleSystemEvent() has cleared it.
    while (IsThreadAlive()) {
        Pause(1);
    }
}

void Service::StopAll()
{
    Log("Service stopping.", LogLevel::INFO);
    SendSystemAction(ServiceEvent(ServiceEvent::kServiceStop).Encode());
    // The cache timer is still running here, so items that the cache now counts as expired can
    // pass through CheckDeviceCache() during the pause, while modules are still loaded.
    if (const auto cache = CacheRef()) {
        cache->UnvalidateItems();
    }
    Pause(5);

    Log("Stopping module loader.", LogLevel::INFO);
    {
        std::shared_ptr<Modules::ModuleLoader> modules;
        {
            std::lock_guard<std::mutex> guard(membersMutex_);
            modules.swap(moduleLoader_);
        }
        // Unloading happens here, outside the lock, on the service thread.
    }
    Pause(5);

    Log("stopping plugin loader", LogLevel::DEBUG);
    {
        // Declared outside the inner block so that the plug-ins are released after the mutex is
        // free. A plug-in calling GetPlugins() or GetDevices() while it unloads would otherwise
        // wait for a lock its own unloading holds.
        std::shared_ptr<Tarnweld::Plugins::PluginLoader> plugins;
        {
            std::lock_guard<std::mutex> guard(membersMutex_);
            plugins.swap(pluginLoader_);
        }
    }

    Log("stopping device cache", LogLevel::DEBUG);
    {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard<std::mutex> guard(membersMutex_);
            timer.swap(deviceCacheTimer_);
        }
        timer.reset();
        // Locals are destroyed in reverse order, so the guard declared after this pointer goes
        // first and the cache is released with the mutex already free. Swapping the two
        // declarations would destroy the cache under the lock.
        std::shared_ptr<Cache> cache;
        std::lock_guard<std::mutex> guard(membersMutex_);
        cache.swap(deviceCache_);
    }

    Log("clearing topology", LogLevel::DEBUG);
    {
        std::shared_ptr<Topology::Topology> topology;
        std::lock_guard<std::mutex> guard(membersMutex_);
        topology.swap(topology_);
    }

    Log("stopping log server", LogLevel::DEBUG);
    Log(std::string("service ") + kServiceName + " finished", LogLevel::INFO);
    // The log client stops before the server it talks to, which makes the "finished" message above
    // the last one logged by this sequence.
    if (const auto client = GetLogClient()) {
        client->StopLogClient();
    }
    Pause(1);
    std::shared_ptr<Log::LogServer> logServer;
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        logServer.swap(logServer_);
    }
}

void Service::ReleaseAfterFailure()
{
    // Any of these may still be null when the start failed early; swapping and resetting an empty
    // pointer does nothing. They are released after the lock for the same reason as in StopAll().
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Modules::ModuleLoader> modules;
    std::shared_ptr<Tarnweld::Plugins::PluginLoader> plugins;
    {
        std::lock_guard<std::mutex> guard(membersMutex_);
        timer.swap(deviceCacheTimer_);
        modules.swap(moduleLoader_);
        plugins.swap(pluginLoader_);
    }
    timer.reset();
    modules.reset();
    plugins.reset();
}

std::shared_ptr<Cache> Service::CacheRef() const
{
    // The caller gets its own reference, so the cache stays alive for it even if StopAll() clears
    // the member meanwhile. The result is null before StartDeviceCache() and after the cache has
    // been stopped, and callers must check for that.
    std::lock_guard<std::mutex> guard(membersMutex_);
    return deviceCache_;
}

std::shared_ptr<Topology::Topology> Service::TopologyRef() const
{
    std::lock_guard<std::mutex> guard(membersMutex_);
    return topology_;
}

}  // namespace Core
}  // namespace Tarnweld
