#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/core/AppDeviceMatching.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld {

class IAppDeviceRequestSender {
public:
    virtual ~IAppDeviceRequestSender() = default;
    virtual std::vector<Device> SendDeviceRequest(const std::vector<Device>& devices) = 0;
};

// An application's request channel to the hub
// (Channels::IpcEndpoint("core/applications/<id>/request")). Copies share the
// request socket and its lock.
class AppDeviceRequestSender : public IAppDeviceRequestSender, private AppDeviceMatching {
public:
    static constexpr int kTimeoutMs = 1000;

    explicit AppDeviceRequestSender(const std::string& applicationId);
    ~AppDeviceRequestSender() override = default;

    // One message with every device, in order; the devices of the reply, in
    // order. Empty for an empty list (nothing is sent) and when no reply came
    // within the time-out: the socket is then replaced, so that the late
    // reply is dropped and the next request can be sent. Messaging errors
    // become Exception("AppDeviceRequestSender", <error text>); an Exception
    // of the system passes unchanged. Callable from any thread.
    std::vector<Device> SendDeviceRequest(const std::vector<Device>& devices) override;

    const std::string& GetApplicationId() const { return applicationId_; }

private:
    // The socket and the lock that keeps each request with its reply; shared
    // by copies.
    struct SChannel {
        std::mutex lock;
        std::shared_ptr<Socket::ZMQ::Request> socket;  // guarded by lock; empty until needed after a failure
    };

    std::shared_ptr<Socket::ZMQ::Request> OpenSocket() const;

    std::string applicationId_;
    int timeoutMs_ = kTimeoutMs;
    std::shared_ptr<SChannel> channel_;
};

}  // namespace Tarnweld
