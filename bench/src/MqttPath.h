#pragma once

// What an integrator would use instead of the hub: Debian's mosquitto
// broker on loopback, a client per device and one subscriber over
// libmosquitto, QoS 0.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Processes.h"
#include "Results.h"
#include "Trial.h"

struct mosquitto;

namespace Tarnweld::Bench {

class MqttBroker {
public:
    // Starts the broker with a throw-away configuration on a free port.
    MqttBroker(const std::string& program, const TemporaryDirectory& directory);
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    unsigned short Port() const { return port_; }
    pid_t Pid() const { return process_->Pid(); }
    bool Ready() const { return ready_; }
    std::string Output() const { return process_ ? process_->Output() : std::string(); }

private:
    unsigned short port_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

struct MosquittoDeleter {
    void operator()(mosquitto* client) const;
};

using MosquittoClient = std::unique_ptr<mosquitto, MosquittoDeleter>;

// Devices and a subscriber on the broker. Every device is a client (a
// connection) of its own that publishes the device's event frame, QoS 0;
// Send only hands the device to one writing thread, which publishes for
// all devices, as a ZeroMQ socket hands its messages to its context's I/O
// thread; at most 1000 messages of a device wait for it (ZeroMQ's send
// high-water mark), and Send gives up after a second without room (the
// ZeroMQ clients' send time-out). The subscriber client's network thread
// hands the devices named by the events it receives to Receive.
class MqttReportClients : public IReportClients {
public:
    // events[i] is device i's event frame, what the device publishes.
    MqttReportClients(unsigned short port, const std::vector<std::string>& events);
    ~MqttReportClients() override;
    MqttReportClients(const MqttReportClients&) = delete;
    MqttReportClients& operator=(const MqttReportClients&) = delete;

    std::size_t Devices() const override { return publishers_.size(); }
    bool Send(std::size_t device) override;
    std::optional<std::size_t> Receive(std::chrono::milliseconds timeout) override;

    // Called on the subscriber's network thread.
    void Arrived(std::string_view payload);
    void Subscribed();

private:
    void Write();
    bool Publish(std::size_t device);

    std::vector<std::string> events_;
    std::unordered_map<std::string_view, std::size_t> deviceOfEvent_;
    std::vector<MosquittoClient> publishers_;
    MosquittoClient subscriber_;

    std::mutex queueMutex_;         // guards queued_, queuedOf_ and waiting_
    std::condition_variable work_;  // the writer waits for devices to publish
    std::condition_variable room_;  // senders wait for room in their device's share
    std::deque<std::size_t> queued_;
    std::vector<unsigned> queuedOf_;  // per device: handed over and not yet published
    unsigned waiting_ = 0;
    std::atomic<bool> stopping_{false};  // set under queueMutex_, read without it while a write waits
    std::atomic<bool> broken_{false};    // a publisher lost its connection
    std::thread writer_;

    std::mutex mutex_;  // guards arrived_ and subscribed_
    std::condition_variable changed_;
    std::deque<std::size_t> arrived_;
    bool subscribed_ = false;
    std::deque<std::size_t> taken_;  // the receiving thread's own
};

}  // namespace Tarnweld::Bench
