#pragma once

// Starting a real tarnweld-core for a test, in a network namespace of the
// test program's own.
//
// The hub uses fixed socket files and a single-instance lock in its runtime
// directory (Channels::RuntimeDirectory()), and modules may use fixed TCP
// ports and abstract names, which are per network namespace. A test program
// that starts hubs therefore moves itself into a namespace of its own, with
// a private runtime directory that its hubs inherit (TARNWELD_RUNTIME_DIR),
// before any thread exists, at static initialisation:
//
//   namespace { const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork(); }
//   ...
//   if (!kPrivateNetwork) GTEST_SKIP() << "no private network namespace";
//   Tarnweld::Testing::HubProcess hub({"-c", configPath});
//   ASSERT_TRUE(hub.WaitForOutput("Service started.\n", std::chrono::seconds(30)));
//   ... talk to Channels::IpcEndpoint("core/...") ...
//   hub.Signal(SIGTERM);
//   ASSERT_TRUE(hub.WaitForExit(std::chrono::seconds(40)));
//
// Every hub started by this program and every socket it opens then live in
// that namespace and directory; a developer's hub or another test program
// never sees them.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"

namespace Tarnweld::Testing {

inline std::string CoreBinary()
{
    return TARNWELD_BINARY_DIR "/bin/tarnweld-core";
}

inline std::string LibraryDirectory()
{
    return TARNWELD_BINARY_DIR "/lib";
}

// A fresh directory, removed with its content.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnweld-e2e-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes a file into the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const
    {
        const auto path = path_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

private:
    std::filesystem::path path_;
};

// One tarnweld-core process with its standard output and error collected by
// a reader thread. Stopped with SIGKILL if it still runs at destruction.
class HubProcess {
public:
    explicit HubProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory = {})
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> command = {CoreBinary()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : command) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { ReadOutput(outFd, errFd); });
    }

    ~HubProcess()
    {
        if (IsRunning()) {
            Signal(SIGKILL);
        }
        WaitForExit(std::chrono::seconds(30));
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    pid_t Pid() const { return pid_; }

    void Signal(int signal)
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, signal);
        }
    }

    bool IsRunning() { return pid_ > 0 && !Reap(false); }

    // True once the process has ended within the bound; ExitStatus() then holds
    // its status (-1 when a signal ended it).
    bool WaitForExit(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!Reap(false)) {
            if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The pipes close with the process: collect the last of its output.
        if (reader_.joinable()) {
            reader_.join();
        }
        return true;
    }

    int ExitStatus() const { return exitStatus_; }

    std::string Output()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return out_;
    }

    std::string Errors()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return err_;
    }

    // Waits until the standard output holds the text (from the given offset on).
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound, std::size_t from = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (out_.find(text, from) != std::string::npos) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline || (exited_ && readerDone_)) {
                std::lock_guard<std::mutex> guard(mutex_);
                return out_.find(text, from) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    bool Reap(bool block)
    {
        if (exited_) {
            return true;
        }
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (got != pid_) {
            return false;
        }
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        exited_ = true;
        return true;
    }

    void ReadOutput(int outFd, int errFd)
    {
        bool outOpen = true;
        bool errOpen = true;
        while (outOpen || errOpen) {
            pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0 && errno != EINTR) {
                break;
            }
            for (int stream = 0; stream < 2; ++stream) {
                if (fds[stream].fd < 0 || fds[stream].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t got = ::read(fds[stream].fd, buffer, sizeof buffer);
                if (got > 0) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    (stream == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    (stream == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        ::close(outFd);
        ::close(errFd);
        readerDone_ = true;
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;  // guards out_ and err_
    std::string out_;
    std::string err_;
    std::atomic<bool> exited_{false};
    std::atomic<bool> readerDone_{false};
    int exitStatus_ = -1;  // written before exited_ is set
};

}  // namespace Tarnweld::Testing
