#pragma once

#include <memory>

#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/ServiceEvent.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {

class IServiceEventHandler {
public:
    virtual void HandleServiceStart() = 0;
    virtual void HandleServiceStop() = 0;
    virtual ~IServiceEventHandler() = default;
};

class IServiceEventCallback : public IServiceEventHandler {
public:
    virtual void ServiceStartCallback() = 0;
    virtual void ServiceStopCallback() = 0;
};

class IEventHandlerSystem {
public:
    virtual void ServiceEventHandler(const ServiceEvent& event) = 0;
    virtual void DeviceEventHandler(const DeviceEvent& event) = 0;
    virtual ~IEventHandlerSystem() = default;
};

// The receiving side of the hub's system events, shared by applications and
// device interfaces. The module bases supply DeviceEventHandler() and the four
// service operations.
//
// Decoding and dispatch errors (payload that is not JSON, unknown event types
// or values) leave EventCallbackSystem() and EventHandler() as exceptions, for
// the module's poller to log.
class EventCallbackCommon : public IEventHandlerSystem, public virtual IServiceEventCallback {
public:
    // Receives one ProtocolV1 message and hands every event item in it, in
    // order, to EventHandler(); items of other types are skipped.
    void EventCallbackSystem(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber);

    // Type 1: ServiceEventHandler(), type 2: DeviceEventHandler(); other
    // types throw EventCallbackTypeException.
    void EventHandler(const Event& event);

    // Value 1: ServiceStartCallback(), 2: ServiceStopCallback(), 0: nothing;
    // others throw ServiceEventCallbackTypeException.
    void ServiceEventHandler(const ServiceEvent& event) override;

protected:
    // Where the skipped, non-string device ids of a device event are reported.
    // Objects that are also log clients (the module bases) log a warning;
    // others write the line on standard error.
    virtual void ReportEventProblem(const std::string& message);
};

}  // namespace Tarnweld
