#include "tarnweld/core/AppDeviceRequestSender.h"

#include <zmq.hpp>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/core/HubClient.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace Tarnweld {

AppDeviceRequestSender::AppDeviceRequestSender(const std::string& applicationId)
    : applicationId_(applicationId), channel_(std::make_shared<SChannel>())
{
    // The channel exists once the hub has registered the application; the
    // connection completes then.
    channel_->socket = OpenSocket();
}

std::shared_ptr<Socket::ZMQ::Request> AppDeviceRequestSender::OpenSocket() const
{
    auto socket = std::make_shared<Socket::ZMQ::Request>(Socket::ZMQ::PathFromString(
        Modules::HubChannelAddress(Core::Channels::ApplicationRequest(applicationId_).name), false));
    socket->SetTimeout(timeoutMs_);
    // A request that cannot even be queued fails like one without an answer
    // rather than holding the channel's lock for ever.
    socket->SetSendTimeout(timeoutMs_);
    return socket;
}

std::vector<Device> AppDeviceRequestSender::SendDeviceRequest(const std::vector<Device>& devices)
{
    std::vector<Device> result;
    if (devices.empty()) {
        return result;
    }
    Protocols::ProtocolV1 request;
    for (const Device& device : devices) {
        request << device;
    }

    std::lock_guard<std::mutex> guard(channel_->lock);
    std::shared_ptr<Socket::ZMQ::Request>& socket = channel_->socket;
    std::string frame;
    try {
        if (!socket) {
            socket = OpenSocket();
        }
        if (socket->Send(static_cast<std::string>(request))) {
            frame = socket->Receive();
        }
    } catch (const Exception&) {
        // The socket's state is unknown now; the next request starts afresh.
        socket.reset();
        throw;
    } catch (const zmq::error_t& error) {
        socket.reset();
        throw Exception("AppDeviceRequestSender", error.what());
    }
    if (frame.empty()) {
        // A REQ socket that is still waiting refuses to send; drop it with
        // its late reply.
        socket.reset();
        return result;
    }

    Protocols::ProtocolV1 reply;
    reply.Load(frame);
    reply.ForEach<Device>([&result](Device& device) { result.push_back(std::move(device)); });
    return result;
}

}  // namespace Tarnweld
