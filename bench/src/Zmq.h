#pragma once

// Plain libzmq sockets for the benchmark's own peers. The benchmark measures
// the hub from outside, as modules in other processes would meet it, so it
// does not go through the hub's socket classes.

#include <zmq.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace Tarnweld::Bench {

// One context; terminating it ends every blocking call on its sockets with
// ETERM, which is how the forwarding threads of the baselines are stopped.
class ZmqContext {
public:
    ZmqContext() : handle_(zmq_ctx_new())
    {
        if (handle_ == nullptr) {
            throw std::runtime_error("zmq_ctx_new failed");
        }
        // Footprint runs keep a socket per registered device open.
        zmq_ctx_set(handle_, ZMQ_MAX_SOCKETS, 16384);
    }
    ~ZmqContext() { Terminate(); }
    ZmqContext(const ZmqContext&) = delete;
    ZmqContext& operator=(const ZmqContext&) = delete;

    void* Raw() const { return handle_; }

    void Terminate()
    {
        if (handle_ != nullptr) {
            while (zmq_ctx_term(handle_) != 0 && zmq_errno() == EINTR) {
            }
            handle_ = nullptr;
        }
    }

private:
    void* handle_;
};

class ZmqSocket {
public:
    ZmqSocket(const ZmqContext& context, int type) : socket_(zmq_socket(context.Raw(), type))
    {
        if (socket_ == nullptr) {
            throw std::runtime_error(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
        }
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        if (type == ZMQ_SUB) {
            zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
        }
    }
    ~ZmqSocket() { Close(); }
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;
    ZmqSocket(ZmqSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = nullptr; }
    ZmqSocket& operator=(ZmqSocket&& other) noexcept
    {
        if (this != &other) {
            Close();
            socket_ = other.socket_;
            other.socket_ = nullptr;
        }
        return *this;
    }

    ZmqSocket& Connect(const std::string& endpoint)
    {
        Check(zmq_connect(socket_, endpoint.c_str()), "zmq_connect " + endpoint);
        return *this;
    }

    ZmqSocket& Bind(const std::string& endpoint)
    {
        Check(zmq_bind(socket_, endpoint.c_str()), "zmq_bind " + endpoint);
        return *this;
    }

    ZmqSocket& Option(int option, int value)
    {
        Check(zmq_setsockopt(socket_, option, &value, sizeof value), "zmq_setsockopt");
        return *this;
    }

    // Blocking send; false once the context is terminated.
    bool Send(const std::string& frame)
    {
        for (;;) {
            if (zmq_send(socket_, frame.data(), frame.size(), 0) >= 0) {
                return true;
            }
            if (zmq_errno() != EINTR) {
                return false;
            }
        }
    }

    // One frame; nothing after the receive time-out or once the context is
    // terminated.
    std::optional<std::string> Receive()
    {
        zmq_msg_t message;
        zmq_msg_init(&message);
        std::optional<std::string> frame;
        int got = -1;
        do {
            got = zmq_msg_recv(&message, socket_, 0);
        } while (got < 0 && zmq_errno() == EINTR);
        if (got >= 0) {
            frame.emplace(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
        return frame;
    }

    // Receives and drops one frame; false on time-out or termination.
    bool Discard()
    {
        zmq_msg_t message;
        zmq_msg_init(&message);
        int got = -1;
        do {
            got = zmq_msg_recv(&message, socket_, 0);
        } while (got < 0 && zmq_errno() == EINTR);
        zmq_msg_close(&message);
        return got >= 0;
    }

    void SetReceiveTimeout(std::chrono::milliseconds timeout)
    {
        Option(ZMQ_RCVTIMEO, static_cast<int>(timeout.count()));
    }

    void Close()
    {
        if (socket_ != nullptr) {
            zmq_close(socket_);
            socket_ = nullptr;
        }
    }

    void* Raw() const { return socket_; }

private:
    static void Check(int result, const std::string& what)
    {
        if (result != 0) {
            throw std::runtime_error(what + ": " + zmq_strerror(zmq_errno()));
        }
    }

    void* socket_;
};

}  // namespace Tarnweld::Bench
