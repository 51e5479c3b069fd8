#include "MqttPath.h"

#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Tarnweld::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTopic = "tarnweld-bench/report";

// libmosquitto's global set-up, once per process.
void InitialiseLibrary()
{
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

// What the subscriber's network thread reports to the measuring thread.
struct SSubscriberState {
    std::mutex mutex;  // guards subscribed and received
    std::condition_variable changed;
    bool subscribed = false;
    std::uint64_t received = 0;
    Clock::time_point last;
};

struct MosquittoDeleter {
    void operator()(mosquitto* client) const
    {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
};

using MosquittoClient = std::unique_ptr<mosquitto, MosquittoDeleter>;

MosquittoClient Connect(const char* id, unsigned short port, void* state)
{
    InitialiseLibrary();
    MosquittoClient client(mosquitto_new(id, true, state));
    if (!client) {
        throw std::runtime_error("mosquitto_new failed");
    }
    if (mosquitto_connect(client.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("mosquitto_connect failed");
    }
    if (mosquitto_loop_start(client.get()) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("mosquitto_loop_start failed");
    }
    return client;
}

// A subscriber on the topic, subscribed (acknowledged) before it returns.
MosquittoClient Subscriber(unsigned short port, SSubscriberState& state)
{
    // Callbacks are set before the connection so that none is missed.
    InitialiseLibrary();
    MosquittoClient client(mosquitto_new("tarnweld-bench-sub", true, &state));
    if (!client) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_subscribe_callback_set(client.get(), [](mosquitto*, void* data, int, int, const int*) {
        auto& subscriber = *static_cast<SSubscriberState*>(data);
        std::lock_guard<std::mutex> guard(subscriber.mutex);
        subscriber.subscribed = true;
        subscriber.changed.notify_all();
    });
    mosquitto_message_callback_set(client.get(), [](mosquitto*, void* data, const mosquitto_message*) {
        auto& subscriber = *static_cast<SSubscriberState*>(data);
        std::lock_guard<std::mutex> guard(subscriber.mutex);
        ++subscriber.received;
        subscriber.last = Clock::now();
        subscriber.changed.notify_all();
    });
    if (mosquitto_connect(client.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client.get(), nullptr, kTopic, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client.get()) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("mosquitto subscriber set-up failed");
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.changed.wait_for(lock, 10s, [&] { return state.subscribed; })) {
        throw std::runtime_error("mosquitto subscription not acknowledged");
    }
    return client;
}

bool Publish(mosquitto* client, const std::string& payload)
{
    return mosquitto_publish(client, nullptr, kTopic, static_cast<int>(payload.size()), payload.data(), 0, false) ==
           MOSQ_ERR_SUCCESS;
}

// Publishes until the subscriber has seen one message: the publisher's
// connection is complete then.
bool SynchronisePublisher(mosquitto* publisher, const std::string& payload, SSubscriberState& state)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        Publish(publisher, payload);
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.changed.wait_for(lock, 200ms, [&] { return state.received > 0; })) {
            lock.unlock();
            std::this_thread::sleep_for(300ms);
            return true;
        }
    }
    return false;
}

}  // namespace

MqttBroker::MqttBroker(const std::string& program, const TemporaryDirectory& directory)
{
    port_ = FreeLoopbackPort();
    const auto config = directory.Write("mosquitto.conf", "listener " + std::to_string(port_) +
                                                              " 127.0.0.1\n"
                                                              "allow_anonymous true\n"
                                                              "user root\n"
                                                              "persistence false\n"
                                                              "max_queued_messages 0\n"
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

namespace {

constexpr const char* kDeviceTopics = "tarnweld-bench/devices/";
constexpr int kKeepAliveSeconds = 3600;

}  // namespace

MqttReportClients::MqttReportClients(unsigned short port, const std::vector<std::string>& reports) : reports_(reports)
{
    InitialiseLibrary();
    subscriber_ = mosquitto_new(nullptr, true, this);
    if (subscriber_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_subscribe_callback_set(subscriber_, [](mosquitto*, void* data, int, int, const int*) {
        static_cast<MqttReportClients*>(data)->Subscribed();
    });
    mosquitto_message_callback_set(subscriber_, [](mosquitto*, void* data, const mosquitto_message* message) {
        const std::size_t prefix = std::char_traits<char>::length(kDeviceTopics);
        const char* topic = message->topic;
        if (topic != nullptr && std::char_traits<char>::length(topic) > prefix) {
            static_cast<MqttReportClients*>(data)->Arrived(std::strtoul(topic + prefix, nullptr, 10));
        }
    });
    const std::string filter = std::string(kDeviceTopics) + "+";
    if (mosquitto_connect(subscriber_, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(subscriber_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(subscriber_) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("mosquitto subscriber set-up failed");
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return subscribed_; })) {
            throw std::runtime_error("mosquitto subscription not acknowledged");
        }
    }
    for (std::size_t device = 0; device < reports_.size(); ++device) {
        topics_.push_back(kDeviceTopics + std::to_string(device));
        mosquitto* client = mosquitto_new(nullptr, true, nullptr);
        if (client == nullptr) {
            throw std::runtime_error("mosquitto_new failed");
        }
        publishers_.push_back(client);
        if (mosquitto_connect(client, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("mosquitto_connect failed");
        }
        // The broker's answer to the connection, read here once; publishing
        // needs no network thread after that.
        for (int round = 0; round < 5; ++round) {
            mosquitto_loop(client, 20, 1);
        }
    }
}

MqttReportClients::~MqttReportClients()
{
    for (auto* client : publishers_) {
        mosquitto_disconnect(client);
        mosquitto_destroy(client);
    }
    if (subscriber_ != nullptr) {
        mosquitto_disconnect(subscriber_);
        mosquitto_loop_stop(subscriber_, false);
        mosquitto_destroy(subscriber_);
    }
}

bool MqttReportClients::Send(std::size_t device)
{
    mosquitto* client = publishers_[device];
    const auto& payload = reports_[device];
    if (mosquitto_publish(client, nullptr, topics_[device].c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // What the socket did not take at once; a broker that reads nothing for
    // a second has pushed back.
    const auto deadline = Clock::now() + 1s;
    while (mosquitto_want_write(client)) {
        if (Clock::now() > deadline) {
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
    return device < Devices() ? device : Devices();
}

void MqttReportClients::Arrived(std::size_t device)
{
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

SThroughput MeasureMqttThroughput(const MqttBroker& broker, const std::string& payload, std::uint64_t messages)
{
    const unsigned short port = broker.Port();
    SThroughput result;
    result.devices = 1;
    SSubscriberState state;
    auto subscriber = Subscriber(port, state);
    auto publisher = Connect("tarnweld-bench-pub", port, nullptr);
    if (!SynchronisePublisher(publisher.get(), payload, state)) {
        return result;
    }
    std::uint64_t before = 0;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        before = state.received;
    }
    const auto start = Clock::now();
    const double ownBefore = OwnCpuSeconds();
    const double brokerBefore = ReadProcessStatus(broker.Pid()).cpuSeconds;
    std::uint64_t sent = 0;
    for (; sent < messages; ++sent) {
        if (!Publish(publisher.get(), payload)) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    auto seen = state.received;
    // Until everything arrived, or nothing more came for two seconds.
    while (state.received - before < sent) {
        state.changed.wait_for(lock, 2s, [&] { return state.received - before >= sent; });
        if (state.received == seen) {
            break;
        }
        seen = state.received;
    }
    result.clientCpuSeconds = OwnCpuSeconds() - ownBefore;
    result.serverCpuSeconds = ReadProcessStatus(broker.Pid()).cpuSeconds - brokerBefore;
    result.sent = sent;
    result.received = state.received - before;
    result.seconds = std::chrono::duration<double>(state.last - start).count();
    return result;
}

SLatency MeasureMqttLatency(unsigned short port, const std::string& payload, std::uint64_t samples)
{
    SSubscriberState state;
    auto subscriber = Subscriber(port, state);
    auto publisher = Connect("tarnweld-bench-pub", port, nullptr);
    if (!SynchronisePublisher(publisher.get(), payload, state)) {
        return Summarise({}, samples);
    }
    std::vector<double> roundTrips;
    roundTrips.reserve(samples);
    std::uint64_t lost = 0;
    for (std::uint64_t sample = 0; sample < samples; ++sample) {
        std::unique_lock<std::mutex> lock(state.mutex);
        const auto expected = state.received + 1;
        lock.unlock();
        const auto start = Clock::now();
        Publish(publisher.get(), payload);
        lock.lock();
        if (state.changed.wait_for(lock, 2s, [&] { return state.received >= expected; })) {
            roundTrips.push_back(std::chrono::duration<double, std::micro>(state.last - start).count());
        } else {
            ++lost;
        }
    }
    return Summarise(std::move(roundTrips), lost);
}

}  // namespace Tarnweld::Bench
