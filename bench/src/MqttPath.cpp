#include "MqttPath.h"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tarnweld::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One short topic for every device's events, as the hub publishes all of
// them on one channel: the subscriber receives the event frame with five
// bytes of MQTT framing (fixed header, topic length, topic) where a ZeroMQ
// subscriber receives it with two (flags, size).
constexpr const char* kEventTopic = "u";
constexpr int kKeepAliveSeconds = 3600;
// ZeroMQ's default send high-water mark, which the hub's channels keep and
// the ZeroMQ clients' PUSH sockets have.
constexpr unsigned kQueueBound = 1000;
// The ZeroMQ clients' send time-out: a path that takes nothing for this
// long has pushed back.
constexpr auto kSendTimeout = 1s;

// libmosquitto's global set-up, once per process.
void InitialiseLibrary()
{
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

MosquittoClient NewClient(void* userData)
{
    InitialiseLibrary();
    MosquittoClient client(mosquitto_new(nullptr, true, userData));
    if (!client) {
        throw std::runtime_error("mosquitto_new failed");
    }
    return client;
}

}  // namespace

void MosquittoDeleter::operator()(mosquitto* client) const
{
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);  // nothing to stop for a client without a network thread
    mosquitto_destroy(client);
}

MqttBroker::MqttBroker(const std::string& program, const TemporaryDirectory& directory)
{
    port_ = FreeLoopbackPort();
    // The subscriber's queue is bounded as a ZeroMQ publisher's is: mosquitto
    // drops a QoS 0 message for a connected client once 1000 of its packets
    // wait to be written (max_queued_messages), which ZeroMQ's high-water
    // mark of 1000 on the hub's publishing socket matches. The bound only
    // applies to QoS 0 while max_inflight_messages is not 0 (20 is
    // mosquitto's own default, written out for that reason).
    const auto config = directory.Write("mosquitto.conf", "listener " + std::to_string(port_) +
                                                              " 127.0.0.1\n"
                                                              "allow_anonymous true\n"
                                                              "user root\n"
                                                              "persistence false\n"
                                                              "max_queued_messages 1000\n"
                                                              "max_inflight_messages 20\n"
                                                              "log_dest stdout\n"
                                                              "log_type error\n"
                                                              "log_type warning\n");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program, "-c", config},
                                              (directory.Path() / "mosquitto.log").string());
    ready_ = port_ != 0 && WaitForListener(port_, 10s);
}

MqttBroker::~MqttBroker()
{
    if (process_) {
        process_->Stop(SIGTERM, 10s);
    }
}

MqttReportClients::MqttReportClients(unsigned short port, const std::vector<std::string>& events)
    : events_(events), queuedOf_(events.size(), 0)
{
    for (std::size_t device = 0; device < events_.size(); ++device) {
        deviceOfEvent_.emplace(events_[device], device);
    }
    subscriber_ = NewClient(this);
    mosquitto_subscribe_callback_set(subscriber_.get(), [](mosquitto*, void* data, int, int, const int*) {
        static_cast<MqttReportClients*>(data)->Subscribed();
    });
    mosquitto_message_callback_set(subscriber_.get(), [](mosquitto*, void* data, const mosquitto_message* message) {
        static_cast<MqttReportClients*>(data)->Arrived(std::string_view(static_cast<const char*>(message->payload),
                                                                        static_cast<std::size_t>(message->payloadlen)));
    });
    if (mosquitto_connect(subscriber_.get(), "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(subscriber_.get(), nullptr, kEventTopic, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(subscriber_.get()) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("mosquitto subscriber set-up failed");
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return subscribed_; })) {
            throw std::runtime_error("mosquitto subscription not acknowledged");
        }
    }
    for (std::size_t device = 0; device < events_.size(); ++device) {
        bool connected = false;
        publishers_.push_back(NewClient(&connected));
        mosquitto* client = publishers_.back().get();
        mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int) { *static_cast<bool*>(data) = true; });
        if (mosquitto_connect(client, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("mosquitto_connect failed");
        }
        // The broker's answer to the connection, read here once; publishing
        // needs no network thread after that.
        const auto deadline = Clock::now() + 10s;
        while (!connected && Clock::now() < deadline) {
            if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        mosquitto_connect_callback_set(client, nullptr);
        mosquitto_user_data_set(client, nullptr);
        if (!connected) {
            throw std::runtime_error("mosquitto did not accept a device's connection");
        }
    }
    writer_ = std::thread([this] { Write(); });
}

MqttReportClients::~MqttReportClients()
{
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    publishers_.clear();
    subscriber_.reset();
}

bool MqttReportClients::Send(std::size_t device)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (queuedOf_[device] >= kQueueBound) {
        ++waiting_;
        const bool room =
            room_.wait_for(lock, kSendTimeout, [&] { return queuedOf_[device] < kQueueBound || broken_ || stopping_; });
        --waiting_;
        if (!room) {
            return false;
        }
    }
    if (broken_ || stopping_) {
        return false;
    }
    ++queuedOf_[device];
    queued_.push_back(device);
    // The writer only waits with nothing queued.
    if (queued_.size() == 1) {
        work_.notify_one();
    }
    return true;
}

void MqttReportClients::Write()
{
    std::deque<std::size_t> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            work_.wait(lock, [&] { return !queued_.empty() || stopping_; });
            if (stopping_) {
                return;
            }
            batch.swap(queued_);
        }
        for (const std::size_t device : batch) {
            if (!broken_ && !Publish(device)) {
                broken_ = true;
            }
        }
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            for (const std::size_t device : batch) {
                --queuedOf_[device];
            }
            if (waiting_ > 0 || broken_) {
                room_.notify_all();
            }
        }
        batch.clear();
    }
}

bool MqttReportClients::Publish(std::size_t device)
{
    mosquitto* client = publishers_[device].get();
    const auto& payload = events_[device];
    // Without a network thread libmosquitto writes the message at once.
    if (mosquitto_publish(client, nullptr, kEventTopic, static_cast<int>(payload.size()), payload.data(), 0, false) !=
        MOSQ_ERR_SUCCESS) {
        return false;
    }
    // What the socket did not take at once goes as soon as it takes more.
    while (mosquitto_want_write(client) && !stopping_) {
        pollfd descriptor{mosquitto_socket(client), POLLOUT, 0};
        if (::poll(&descriptor, 1, 100) < 0 && errno != EINTR) {
            return false;
        }
        if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) {
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> MqttReportClients::Receive(std::chrono::milliseconds timeout)
{
    if (taken_.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !arrived_.empty(); })) {
            return std::nullopt;
        }
        taken_.swap(arrived_);
    }
    const std::size_t device = taken_.front();
    taken_.pop_front();
    return device;
}

void MqttReportClients::Arrived(std::string_view payload)
{
    // An event naming no device of this set still proves the path works.
    const auto found = deviceOfEvent_.find(payload);
    const std::size_t device = found != deviceOfEvent_.end() ? found->second : events_.size();
    std::lock_guard<std::mutex> guard(mutex_);
    arrived_.push_back(device);
    if (arrived_.size() == 1) {
        changed_.notify_one();
    }
}

void MqttReportClients::Subscribed()
{
    std::lock_guard<std::mutex> guard(mutex_);
    subscribed_ = true;
    changed_.notify_all();
}

}  // namespace Tarnweld::Bench
