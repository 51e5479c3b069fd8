#pragma once

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

// An event of a type nobody handles reached EventCallbackCommon::EventHandler.
class EventCallbackTypeException : public Exception {
public:
    EventCallbackTypeException();
};

// A service event value other than none, start and stop.
class ServiceEventCallbackTypeException : public Exception {
public:
    ServiceEventCallbackTypeException();
};

// A device event value other than none, discovered, updated and lost.
class DeviceEventCallbackTypeException : public Exception {
public:
    DeviceEventCallbackTypeException();
};

}  // namespace Tarnweld
