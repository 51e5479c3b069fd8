#pragma once

#include <string>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace DynamicObject {

// The base of every object created by a loadable library: a named worker
// thread that logs under the same name and carries its own configuration,
// which its loader fills before starting it.
//
// The loader receives the object as an untyped pointer from the library's
// creator and treats it as a DynamicObject, so this class must be the first
// base of every concrete class (ModuleBase and PluginBase see to that).
class DynamicObject : public Thread, public Log::LogClientProxy, public Config {
public:
    DynamicObject();
    explicit DynamicObject(const std::string& name);
    // Only the name is taken over: the thread, the log client and the
    // configuration of the copy are its own.
    DynamicObject(const DynamicObject& other);
    DynamicObject& operator=(const DynamicObject&) = delete;
    // Does not stop a running thread: the derived bases stop it while the
    // object that Worker() uses is still whole.
    ~DynamicObject() override;

    // Returns once Worker() runs; does not wait for it to end.
    void Start();
    // Clears the alive flag and joins: returns when Worker() has returned.
    void Stop();

    std::string GetName() const;

protected:
    void ThreadMain() override;
    // The object's whole run; expected to return once IsThreadAlive() is false.
    virtual void Worker() = 0;

private:
    const std::string name_;
};

}  // namespace DynamicObject
}  // namespace Tarnweld
