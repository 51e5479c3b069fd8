#include "tarnweld/core/ModuleBase.h"

#include <exception>
#include <iostream>

#include "tarnweld/core/Channels.h"
#include "tarnweld/core/EventCallbackCommon.h"
#include "tarnweld/core/HubClient.h"
#include "tarnweld/core/Registration.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Modules {

ModuleBase::ModuleBase() : ModuleBase("ModuleBase") {}

ModuleBase::ModuleBase(const std::string& name) : DynamicObject(name)
{
    InitializeStatus(name);
}

ModuleBase::ModuleBase(const ModuleBase& other) : DynamicObject(other), IModuleStatus()
{
    InitializeStatus(GetName());
}

ModuleBase::~ModuleBase()
{
    SetStatusEntry("state", "stopping");
    if (IsThreadAlive()) {
        DynamicObject::Stop();
    }
    SetStatusEntry("state", "stopped");
}

void ModuleBase::Start()
{
    SetStatusEntry("state", "starting");
    // If this throws, the state stays at "starting".
    DynamicObject::Start();
    SetStatusEntry("state", "running");
}

void ModuleBase::WaitForWorkerFinish()
{
    // Nothing resets this text after the join; it stays until the state is next written.
    SetStatusEntry("state", "waiting for worker thread to join");
    JoinThread();
}

std::string ModuleBase::Version()
{
    return "not provided";
}

bool ModuleBase::WorkerLoop(int timeoutMs)
{
    // Polling comes first, so the thread flag is read after the hooks have run, and a stop they
    // cause counts in this same call.
    return sockets_.Poll(timeoutMs) && IsThreadAlive();
}

void ModuleBase::JoinHub(const SHubMembership& membership, EventCallbackCommon& events)
{
    membership_ = membership;
    const SHubReply reply =
        RequestFromHub(HubChannelAddress(membership_.registerChannel), membership_.id, kRegistrationPolicy, *this);
    if (!reply.answered) {
        Log("The hub never answered the registration of " + membership_.kind + " " + membership_.id,
            Log::LogLevel::ERROR);
    } else if (reply.text != Core::Registration::kAccepted) {
        // Not taken for a success: the hub refuses an id it already has, but
        // also one whose channels it cannot open and every id while it stops.
        Log("The hub refused the registration of " + membership_.kind + " " + membership_.id + " (\"" + reply.text +
                "\"" + (reply.attempt > 1 ? "; an earlier attempt whose answer was lost may have registered it" : "") +
                ")",
            Log::LogLevel::ERROR);
    }

    eventSubscriber_ = std::make_shared<Socket::ZMQ::Subscribe>(
        Socket::ZMQ::PathFromString(HubChannelAddress(Core::Channels::System().name), false));
    sockets_.AddSocket(eventSubscriber_, [this, &events]() { DispatchSystemEvents(events, *eventSubscriber_, *this); });
    sockets_.PollPrepare();
}

void ModuleBase::LeaveHub()
{
    try {
        const SHubReply reply = RequestFromHub(HubChannelAddress(membership_.unregisterChannel), membership_.id,
                                               kUnregistrationPolicy, *this);
        if (!reply.answered) {
            Log("The hub never answered the unregistration of " + membership_.kind + " " + membership_.id,
                Log::LogLevel::WARN);
        }
    } catch (const std::exception& error) {
        // An exception ends here so that it cannot interrupt the shutdown.
        std::cerr << (membership_.owner + " " + membership_.id + ": unregistration failed: " + error.what() + "\n")
                  << std::flush;
    }
}

void ModuleBase::InitializeStatus(const std::string& name)
{
    SetStatusEntry("state", "created");
    SetStatusEntry("name", name);
}

}  // namespace Modules
}  // namespace Tarnweld
