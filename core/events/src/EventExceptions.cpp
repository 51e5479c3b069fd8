/*
 * Gives each dispatch failure its own exception type with a fixed source name and message, so
 * callers can tell them apart by type.
 */
#include "tarnweld/core/EventExceptions.h"

namespace Tarnweld {

EventCallbackTypeException::EventCallbackTypeException() : Exception("EventCallback", "Event type not recognized") {}

ServiceEventCallbackTypeException::ServiceEventCallbackTypeException()
    : Exception("ServiceEventCallback", "Service event type not recognized")
{
}

DeviceEventCallbackTypeException::DeviceEventCallbackTypeException()
    : Exception("DeviceEventCallback", "Device event type not recognized")
{
}

}  // namespace Tarnweld
