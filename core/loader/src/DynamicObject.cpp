/*
 * Runs a derived object's Worker() on its own thread: Start() launches it and waits for the signal
 * from ThreadMain(), Stop() clears the alive flag and joins, and an exception leaving Worker()
 * ends as a FATAL log line.
 */
#include "tarnweld/core/DynamicObject.h"

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace DynamicObject {

DynamicObject::DynamicObject() : DynamicObject("DynamicObject") {}

DynamicObject::DynamicObject(const std::string& name) : Thread(name), Log::LogClientProxy(name), Config(), name_(name)
{
}

DynamicObject::DynamicObject(const DynamicObject& other) : DynamicObject(other.name_) {}

DynamicObject::~DynamicObject() = default;

void DynamicObject::Start()
{
    StartThread();
    WaitForThreadStart();
}

void DynamicObject::Stop()
{
    // Must come before the join: a Worker() that polls the flag would otherwise never return.
    SetAlive(false);
    CancelThread();
}

std::string DynamicObject::GetName() const
{
    return name_;
}

void DynamicObject::ThreadMain()
{
    // Signalled before Worker() so that Start() does not wait for the whole run.
    SignalThreadStarted();
    try {
        Worker();
    } catch (const Exception& error) {
        Log(error.what(), Log::LogLevel::FATAL);
    } catch (const zmq::error_t& error) {
        Log(error.what(), Log::LogLevel::FATAL);
    } catch (...) {
        Log("Unspecified exception occured.", Log::LogLevel::FATAL);
    }
}

}  // namespace DynamicObject
}  // namespace Tarnweld
