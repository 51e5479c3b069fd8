#pragma once

// What an integrator would use instead of the hub: Debian's mosquitto
// broker on loopback, one publisher and one subscriber over libmosquitto,
// QoS 0.

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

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

// Devices and a subscriber on the broker: a client per device that
// publishes its report on a topic of its own ("tarnweld-bench/devices/<i>",
// QoS 0, written by the sending thread itself, no network thread), and one
// subscriber client on all of them whose network thread hands the devices
// of the messages to Receive.
class MqttReportClients : public IReportClients {
public:
    MqttReportClients(unsigned short port, const std::vector<std::string>& reports);
    ~MqttReportClients() override;
    MqttReportClients(const MqttReportClients&) = delete;
    MqttReportClients& operator=(const MqttReportClients&) = delete;

    std::size_t Devices() const override { return publishers_.size(); }
    bool Send(std::size_t device) override;
    std::optional<std::size_t> Receive(std::chrono::milliseconds timeout) override;

    // Called on the subscriber's network thread.
    void Arrived(std::size_t device);
    void Subscribed();

private:
    std::vector<std::string> reports_;
    std::vector<std::string> topics_;
    std::vector<mosquitto*> publishers_;
    mosquitto* subscriber_ = nullptr;
    std::mutex mutex_;  // guards arrived_ and subscribed_
    std::condition_variable changed_;
    std::deque<std::size_t> arrived_;
    bool subscribed_ = false;
    std::deque<std::size_t> taken_;  // the receiving thread's own
};

SThroughput MeasureMqttThroughput(const MqttBroker& broker, const std::string& payload, std::uint64_t messages);
SLatency MeasureMqttLatency(unsigned short port, const std::string& payload, std::uint64_t samples);

}  // namespace Tarnweld::Bench
