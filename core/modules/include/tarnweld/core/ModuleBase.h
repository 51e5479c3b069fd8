#pragma once

#include <memory>
#include <string>

#include "tarnweld/core/DynamicObject.h"
#include "tarnweld/core/IModuleStatus.h"
#include "tarnweld/ipc/MultiSocket.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {

class EventCallbackCommon;

namespace Modules {

// Common base of applications and device interfaces. Keeps the "name" and
// "state" status entries; the state moves "created" -> "starting" ->
// "running" -> ("waiting for worker thread to join") -> "stopping" -> "stopped".
class ModuleBase : public DynamicObject::DynamicObject, public IModuleStatus {
public:
    ModuleBase();
    explicit ModuleBase(const std::string& name);
    // Takes the name only; the status is that of a new module.
    ModuleBase(const ModuleBase& other);
    ModuleBase& operator=(const ModuleBase&) = delete;
    // Stops the worker if it still runs. A derived class whose Worker() uses
    // its own members must have it stopped before those go (the loader stops
    // every module before it deletes it).
    ~ModuleBase() override;

    // Hides DynamicObject::Start to track the state around it.
    void Start();
    // Blocks until Worker() has returned.
    void WaitForWorkerFinish();

    virtual std::string Version();

    // One poll of the system events (hooks run inside, on the calling
    // thread). False once the thread should end.
    bool WorkerLoop(int timeoutMs);

protected:
    // How an application or a device interface is known to the hub.
    struct SHubMembership {
        std::string kind;               // "application" or "interface", for the log lines
        std::string owner;              // the base's class name, for the last-resort error line
        std::string id;                 // what is registered
        std::string registerChannel;    // channel names of the hub's
        std::string unregisterChannel;  // (un)registration channels
    };

    // Joining the hub, the same for every module: JoinHub() registers the id
    // (blocks until the hub answers or the bounded retries are spent) and
    // subscribes to the hub's system events, which WorkerLoop() hands to
    // `events`; the stop event ends the loop (the bases' ServiceStopCallback);
    // LeaveHub() unregisters once the worker has stopped.
    void JoinHub(const SHubMembership& membership, EventCallbackCommon& events);
    void LeaveHub();

    // The poller of the module's hub sockets, used by the worker loops of the
    // application and device-interface bases.
    Socket::ZMQ::MultiSocket sockets_;
    // The hub's system events; set by the application and device-interface bases.
    std::shared_ptr<Socket::ZMQ::Subscribe> eventSubscriber_;

private:
    SHubMembership membership_;

    void InitializeStatus(const std::string& name);
};

}  // namespace Modules
}  // namespace Tarnweld
