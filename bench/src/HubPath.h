#pragma once

// A real tarnweld-core process, driven as modules in other processes would
// drive it: registrations on its register channels, reports on the device
// report channels, events from core/system, requests on an application's
// request channel.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Processes.h"
#include "Zmq.h"

namespace Tarnweld::Bench {

class Hub {
public:
    // Starts the hub with a configuration that loads nothing and waits for
    // "Service started." (the hub's start has fixed pauses of several
    // seconds). Started() tells whether it got there.
    Hub(const std::string& coreProgram, const TemporaryDirectory& directory, const std::string& name);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    bool Started() const { return started_; }
    pid_t Pid() const { return process_->Pid(); }
    std::string Output() const { return process_->Output(); }

    // One registration request; the hub's answer ("OK", "NOK"), or a text
    // saying that none came.
    std::string Register(const std::string& channel, const std::string& id);
    // Registers an interface and its devices; the number of devices the hub
    // accepted.
    unsigned RegisterDevices(const std::string& interfaceId, const std::vector<std::string>& deviceIds);

    // SIGTERM and the hub's own stop sequence (over ten seconds of fixed
    // pauses); true when it ended within the bound.
    bool Stop(std::chrono::milliseconds bound);

    const ZmqContext& Clients() const { return clients_; }

    static std::string Endpoint(const std::string& channel);

private:
    std::unique_ptr<ChildProcess> process_;
    bool started_ = false;
    ZmqContext clients_;
};

}  // namespace Tarnweld::Bench
