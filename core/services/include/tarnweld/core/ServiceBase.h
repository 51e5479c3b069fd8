#pragma once

#include <string>

#include "tarnweld/base/Thread.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace Services {

// A long-running service with one thread, logging under its own name.
// Start() runs Worker() on the service thread and returns when it has ended;
// a failing Worker() is logged at FATAL and never leaves the thread.
class ServiceBase : public Thread, public Log::LogClientProxy {
public:
    explicit ServiceBase(const std::string& name);
    ~ServiceBase() override;

    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    std::string GetName() const { return name_; }
    // Read by the derived service when its Worker() starts.
    void SetConfigPath(const std::string& path) { configPath_ = path; }
    const std::string& GetConfigPath() const { return configPath_; }

    // Blocks the caller for the service's whole run.
    virtual void Start();

protected:
    void ThreadMain() override;
    // The service's work; stopping it is the derived service's business.
    virtual void Worker() = 0;

private:
    const std::string name_;
    // Set before Start(); the service thread only reads it.
    std::string configPath_;
};

}  // namespace Services
}  // namespace Tarnweld
