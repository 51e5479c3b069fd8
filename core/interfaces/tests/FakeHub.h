#pragma once

// The hub's side of the module conversations, played by plain ZeroMQ sockets
// bound on the hub's fixed addresses. Tests that use it run in a network
// namespace and a runtime directory of their own (RunsInPrivateNetwork), so
// the fixed addresses never meet another test program's.

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../log/tests/LogTestSupport.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/HubClient.h"
#include "tarnweld/core/ServiceEvent.h"
#include "tarnweld/ipc/Context.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace TarnweldTest {

inline void* OpenBound(int type, const std::string& address)
{
    void* socket = zmq_socket(Tarnweld::Socket::ZMQ::Context::getInstance(), type);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket, address.c_str()) != 0) {
        ADD_FAILURE() << "bind " << address << ": " << zmq_strerror(zmq_errno());
    }
    return socket;
}

inline bool SendFrame(void* socket, const std::string& frame, int flags = 0)
{
    return zmq_send(socket, frame.data(), frame.size(), flags) >= 0;
}

// One frame, or false after the time-out.
inline bool ReceiveFrame(void* socket, std::string& frame, int timeoutMs, bool* more = nullptr)
{
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_msg_t message;
    zmq_msg_init(&message);
    const bool received = zmq_msg_recv(&message, socket, 0) >= 0;
    if (received) {
        frame.assign(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        if (more != nullptr) {
            *more = zmq_msg_more(&message) != 0;
        }
    }
    zmq_msg_close(&message);
    return received;
}

inline std::string Address(const std::string& channel)
{
    return Tarnweld::Modules::HubChannelAddress(channel);
}

// The devices of one ProtocolV1 frame, in order.
inline std::vector<Tarnweld::Device> DecodeDevices(const std::string& frame)
{
    Tarnweld::Protocols::ProtocolV1 message;
    Tarnweld::Modules::LoadProtocolFrame(frame, message);
    std::vector<Tarnweld::Device> devices;
    while (!message.IsEnd()) {
        if (Tarnweld::Device::IsInProtocol(message)) {
            Tarnweld::Device device;
            message >> device;
            devices.push_back(device);
        } else if (message.GetNexBinaryBuffer().IsEmpty()) {
            break;
        }
    }
    return devices;
}

inline std::string EncodeDevices(const std::vector<Tarnweld::Device>& devices)
{
    Tarnweld::Protocols::ProtocolV1 message;
    for (const auto& device : devices) {
        message << device;
    }
    return static_cast<std::string>(message);
}

// A request channel end (ROUTER, as the hub's channel proxies have): each
// request goes to the answer function, whose empty result leaves the request
// unanswered, as a busy or lost hub would.
class FakeReplier {
public:
    using Answer = std::function<std::string(const std::string& request, int index)>;

    FakeReplier(const std::string& channel, Answer answer)
        : socket_(OpenBound(ZMQ_ROUTER, Address(channel))), answer_(std::move(answer)), thread_([this] { Run(); })
    {
    }
    // Answers every request with the same text.
    FakeReplier(const std::string& channel, const std::string& reply)
        : FakeReplier(channel, [reply](const std::string&, int) { return reply; })
    {
    }
    ~FakeReplier()
    {
        running_ = false;
        thread_.join();
        zmq_close(socket_);
    }
    FakeReplier(const FakeReplier&) = delete;
    FakeReplier& operator=(const FakeReplier&) = delete;

    // The first frame of each request.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    // The frames after the first of each request.
    std::vector<std::vector<std::string>> Extras()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return extras_;
    }
    bool WaitForRequests(std::size_t count)
    {
        return WaitFor([&] { return Requests().size() >= count; });
    }

private:
    void Run()
    {
        while (running_) {
            std::string identity;
            if (!ReceiveFrame(socket_, identity, 50)) {
                continue;
            }
            std::string empty;
            std::string body;
            std::vector<std::string> extras;
            bool more = false;
            ReceiveFrame(socket_, empty, 1000);
            ReceiveFrame(socket_, body, 1000, &more);
            while (more) {
                std::string extra;
                if (!ReceiveFrame(socket_, extra, 1000, &more)) {
                    break;
                }
                extras.push_back(extra);
            }
            int index = 0;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(body);
                extras_.push_back(extras);
                index = static_cast<int>(requests_.size()) - 1;
            }
            const std::string reply = answer_(body, index);
            if (!reply.empty()) {
                SendFrame(socket_, identity, ZMQ_SNDMORE);
                SendFrame(socket_, "", ZMQ_SNDMORE);
                SendFrame(socket_, reply);
            }
        }
    }

    void* socket_;
    Answer answer_;
    std::mutex mutex_;  // guards requests_ and extras_
    std::vector<std::string> requests_;
    std::vector<std::vector<std::string>> extras_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The system channel's external end (XPUB): knows when a module subscribed.
class FakeSystemChannel {
public:
    FakeSystemChannel() : socket_(OpenBound(ZMQ_XPUB, Address("core/system"))) {}
    ~FakeSystemChannel() { zmq_close(socket_); }
    FakeSystemChannel(const FakeSystemChannel&) = delete;
    FakeSystemChannel& operator=(const FakeSystemChannel&) = delete;

    // Waits for one subscription, so that what is published next arrives.
    bool WaitForSubscriber()
    {
        std::string subscription;
        return ReceiveFrame(socket_, subscription, 5000) && !subscription.empty() && subscription[0] == 1;
    }
    void SendRaw(const std::string& frame) { SendFrame(socket_, frame); }
    void Send(const Tarnweld::Event& event)
    {
        Tarnweld::Protocols::ProtocolV1 message;
        message << event;
        SendRaw(static_cast<std::string>(message));
    }
    void SendDeviceEvent(std::uint32_t value, const std::vector<std::string>& ids)
    {
        Send(Tarnweld::DeviceEvent(value, ids).Encode());
    }
    void SendServiceEvent(std::int32_t value) { Send(Tarnweld::ServiceEvent(value).Encode()); }

private:
    void* socket_;
};

// A device's report (PULL) and command (PUSH) channel ends.
class FakeDeviceChannels {
public:
    explicit FakeDeviceChannels(const std::string& id)
        : report_(OpenBound(ZMQ_PULL, Address("core/devices/" + id + "/report"))),
          command_(OpenBound(ZMQ_PUSH, Address("core/devices/" + id + "/command")))
    {
    }
    ~FakeDeviceChannels()
    {
        zmq_close(report_);
        zmq_close(command_);
    }
    FakeDeviceChannels(const FakeDeviceChannels&) = delete;
    FakeDeviceChannels& operator=(const FakeDeviceChannels&) = delete;

    // The devices of the next report, none after the time-out.
    std::vector<Tarnweld::Device> NextReport(int timeoutMs = 5000)
    {
        std::string frame;
        if (!ReceiveFrame(report_, frame, timeoutMs)) {
            return {};
        }
        return DecodeDevices(frame);
    }
    void SendCommand(const Tarnweld::Device& device) { SendFrame(command_, EncodeDevices({device})); }
    void SendRaw(const std::string& frame) { SendFrame(command_, frame); }

private:
    void* report_;
    void* command_;
};

// Collects what the objects under test print through their log clients once
// LogToConsole(true) is set on them.
class ConsoleLog {
public:
    ConsoleLog() : saved_(std::cout.rdbuf(&buffer_)) {}
    ~ConsoleLog() { std::cout.rdbuf(saved_); }
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    std::string Text() { return buffer_.Text(); }
    bool Contains(const std::string& text) { return Text().find(text) != std::string::npos; }
    bool WaitForText(const std::string& text)
    {
        return WaitFor([&] { return Contains(text); });
    }
    // How often a text occurs.
    std::size_t Count(const std::string& text)
    {
        const std::string all = Text();
        std::size_t count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

private:
    LockedTextBuffer buffer_;
    std::streambuf* saved_;
};

}  // namespace TarnweldTest
