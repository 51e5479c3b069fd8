#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tarnweld/core/IService.h"
#include "tarnweld/core/PluginBase.h"

namespace Tarnweld {
namespace Core {
namespace Plugins {

// Base of the hub's own plug-ins: they reach the hub only through the
// service reference, which the hub hands over after it has started them.
// Until then, and after the hub has dropped it, GetService() is empty, so a
// worker asks for it each time rather than keeping its own copy for good.
class ServiceIPlugin : public Tarnweld::Plugins::PluginBase {
public:
    ServiceIPlugin() = default;
    explicit ServiceIPlugin(const std::string& name) : PluginBase(name) {}
    ~ServiceIPlugin() override = default;

    // The hub sets it from its service thread while the plug-in's worker may
    // already be reading it, hence the lock.
    void SetService(const std::shared_ptr<IService>& service)
    {
        std::lock_guard<std::mutex> guard(serviceMutex_);
        service_ = service;
    }

    std::shared_ptr<IService> GetService() const
    {
        std::lock_guard<std::mutex> guard(serviceMutex_);
        return service_;
    }

private:
    mutable std::mutex serviceMutex_;  // guards service_
    std::shared_ptr<IService> service_;
};

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
