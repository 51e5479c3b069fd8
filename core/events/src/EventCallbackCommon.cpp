/*
 * Receives system events and routes them in two steps: first by event type, then, for service
 * events, by value. Each event is decoded into a fresh typed object, so nothing carries over from
 * the one before.
 */
#include "tarnweld/core/EventCallbackCommon.h"

#include <iostream>

#include "tarnweld/core/EventExceptions.h"
#include "tarnweld/core/LogClient.h"

namespace Tarnweld {

void EventCallbackCommon::EventCallbackSystem(const std::shared_ptr<Socket::ZMQ::Subscribe>& subscriber)
{
    Protocols::ProtocolV1 message;
    message.Receive(*subscriber);
    message.ForEach<Event>([this](const Event& event) { EventHandler(event); });
}

void EventCallbackCommon::EventHandler(const Event& event)
{
    switch (event.GetEventType()) {
    case EVENT_TYPE_SERVICE: {
        ServiceEvent serviceEvent;
        serviceEvent.Decode(event);
        ServiceEventHandler(serviceEvent);
        break;
    }
    case EVENT_TYPE_DEVICE: {
        DeviceEvent deviceEvent;
        deviceEvent.Decode(event);
        // Reported before dispatch, and not as an exception, so the ids that were strings still
        // reach the handler.
        if (deviceEvent.GetSkippedIdCount() != 0) {
            ReportEventProblem("device event: skipped " + std::to_string(deviceEvent.GetSkippedIdCount()) +
                               " element(s) of \"id\" that are not strings");
        }
        DeviceEventHandler(deviceEvent);
        break;
    }
    default:
        throw EventCallbackTypeException();
    }
}

void EventCallbackCommon::ServiceEventHandler(const ServiceEvent& event)
{
    switch (event.GetValue()) {
    // A payload without a usable "service_event", such as {}, also ends here, since a fresh
    // ServiceEvent holds 0.
    case ServiceEvent::kNone:
        break;
    case ServiceEvent::kServiceStart:
        ServiceStartCallback();
        break;
    case ServiceEvent::kServiceStop:
        ServiceStopCallback();
        break;
    default:
        throw ServiceEventCallbackTypeException();
    }
}

void EventCallbackCommon::ReportEventProblem(const std::string& message)
{
    // The module bases are log clients as well; reach their log without
    // making every receiver of events one.
    if (auto* logClient = dynamic_cast<Log::ILogClient*>(this)) {
        try {
            logClient->Log(message, Log::LogLevel::WARN);
            return;
        } catch (const std::exception&) {
            // The log is unreachable: the event itself still gets handled.
        }
    }
    // Reached without a log client or after its log threw. The line is joined first and written in
    // one piece, which keeps its parts together when threads share the stream.
    std::cerr << ("EventCallback: " + message + "\n") << std::flush;
}

}  // namespace Tarnweld
