#pragma once

#include <memory>
#include <string>

#include "tarnweld/ipc/Interfaces.h"
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

class Publish : public ISendMore {
public:
    explicit Publish(const Path& path);
    Publish(const Path& path, const std::string& topic);
    // With a topic: the topic frame, then the data frame.
    bool Send(const std::string& data) override;
    const std::string& GetTopic() const { return topic_; }

private:
    std::string topic_;
};

class Subscribe : public IReceiverWithEnvelope {
public:
    // Always connects; subscribes to everything or to the topic.
    explicit Subscribe(const Path& path);
    Subscribe(const Path& path, const std::string& topic);
    std::string Receive() override;
    std::string ReceiveWithEnvelope(std::string& envelope) override;
    const std::string& GetTopic() const { return topic_; }
    bool HasTopic() const { return hasTopic_; }

private:
    std::string topic_;
    bool hasTopic_;
};

class Push : public ISendMore {
public:
    explicit Push(const Path& path);
    bool Send(const std::string& data) override;
};

class Pull : public IReceiver {
public:
    explicit Pull(const Path& path);
    std::string Receive() override;
};

class Pair : public ISenderAndReceiver {
public:
    // Open but neither bound nor connected.
    Pair();
    static std::unique_ptr<Pair> CreateServer(const Path& path);
    static std::unique_ptr<Pair> CreateClient(const Path& path);
    bool Send(const std::string& data) override;
    std::string Receive() override;
};

class Request : public IWaitFor {
public:
    explicit Request(const Path& path);
    bool Send(const std::string& data) override;
    std::string Receive() override;
    bool WaitFor(const std::string& expected) override;
};

class Reply : public ISenderAndReceiver {
public:
    explicit Reply(const Path& path);
    bool Send(const std::string& data) override;
    std::string Receive() override;
    bool SendOK();
    bool SendNOK();
};

// A socket of any type, opened from an endpoint text (the channel proxies).
class Proxy : public Base {
public:
    Proxy(const std::string& endpoint, bool bind, int type);
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
