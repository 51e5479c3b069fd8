#pragma once

// The processes a benchmark run starts (hubs, the MQTT broker, strip) and
// what it reads about them from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Tarnweld::Bench {

// Moves the calling process into a network namespace of its own, so that
// the fixed abstract socket names and ports of the paths never meet a
// developer's hub or a test's, brings its loopback interface up for the
// broker, and gives it a private runtime directory for the hub's channels
// and lock (TARNWELD_RUNTIME_DIR, inherited by the hubs it starts; removed
// at exit). Must run while the process has a single thread. Returns an
// error text, empty on success.
std::string EnterPrivateNetwork();

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// A child process whose standard output and error go to one file. Stopped
// by its pid: the given signal first, SIGKILL when it outlives the bound.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& command, const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool IsRunning();
    // Waits until the output file holds the text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const;
    std::string Output() const;
    // True when the process ended within the bound after the signal.
    bool Stop(int signal, std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string outputFile_;
};

// Runs a program to its end; its exit status (-1 when it could not run).
int RunProgram(const std::vector<std::string>& command);

struct SProcessStatus {
    std::uint64_t residentKb = 0;         // VmRSS
    std::uint64_t anonymousKb = 0;        // RssAnon: the process's own memory
    std::uint64_t privateDirtyKb = 0;     // smaps_rollup Private_Dirty: written pages no other process shares
    std::uint64_t fileKb = 0;             // RssFile: mapped program and library pages, shared with others
    std::uint64_t threads = 0;            // Threads
    std::uint64_t descriptors = 0;        // open file descriptors (each ZeroMQ socket holds at least one)
    std::uint64_t voluntarySwitches = 0;  // summed over every thread of the process
    double cpuSeconds = 0;                // user + system time of the whole process
};

SProcessStatus ReadProcessStatus(pid_t pid);

// User and system time of the calling process so far.
double OwnCpuSeconds();

// A TCP port on 127.0.0.1 that nobody listens on right now.
unsigned short FreeLoopbackPort();
bool WaitForListener(unsigned short port, std::chrono::milliseconds bound);

double LoadAverage();

}  // namespace Tarnweld::Bench
