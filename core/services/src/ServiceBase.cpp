/*
 * Runs a service's Worker() on its own thread while Start() waits for that thread to come up and
 * then to end, and turns exceptions from the worker into FATAL log entries.
 */
#include "tarnweld/core/ServiceBase.h"

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Services {

ServiceBase::ServiceBase(const std::string& name) : Thread(name), Log::LogClientProxy(name), name_(name) {}

ServiceBase::~ServiceBase()
{
    CancelThread();
}

void ServiceBase::Start()
{
    StartThread();
    WaitForThreadStart();
    JoinThread();
}

void ServiceBase::ThreadMain()
{
    // Must come before Worker(), since Start() waits for this signal before it joins.
    SignalThreadStarted();
    try {
        Worker();
    } catch (const Exception& error) {
        Log(error.what(), Log::LogLevel::FATAL);
    } catch (const zmq::error_t& error) {
        Log(error.what(), Log::LogLevel::FATAL);
    } catch (...) {
        // Other standard exceptions end up here too, so their own text is not logged.
        Log("Unspecified exception occured.", Log::LogLevel::FATAL);
    }
}

}  // namespace Services
}  // namespace Tarnweld
