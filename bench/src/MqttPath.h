#pragma once

// What an integrator would use instead of the hub: Debian's mosquitto
// broker on loopback, one publisher and one subscriber over libmosquitto,
// QoS 0.

#include <cstdint>
#include <memory>
#include <string>

#include "Processes.h"
#include "Results.h"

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

SThroughput MeasureMqttThroughput(const MqttBroker& broker, const std::string& payload, std::uint64_t messages);
SLatency MeasureMqttLatency(unsigned short port, const std::string& payload, std::uint64_t samples);

}  // namespace Tarnweld::Bench
