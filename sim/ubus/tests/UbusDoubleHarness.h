/*
 * Gives tests a daemon process of their own and two ways to reach it, both through the socket path
 * that Daemon hands out. Constructing a Daemon forks and executes the program and waits until its
 * socket accepts a connection, so a Client or a command line call can follow at once. Daemon keeps
 * its arguments and folder, which lets a restart find the same files again. Client holds one
 * connection and a buffer that cuts the received bytes into lines.
 */
#pragma once

// Runs ubus-double as a real process on a socket in a temporary folder, and
// talks to it through its command line or a small line-protocol client.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"

namespace Tarnweld::Simulators::Ubus::Testing {

using Tarnweld::Testing::SProcessResult;
using Tarnweld::Testing::TemporaryDirectory;

inline std::string DoubleProgram()
{
    return std::string(TARNWELD_BINARY_DIR) + "/bin/ubus-double";
}

// A missing file reads as an empty string, the same as an empty file.
inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

inline int ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never copied into, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // SOCK_CLOEXEC keeps the connection out of programs started later, which would otherwise hold
    // it open after the test closed it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// The daemon with a config folder, a staging folder, a record file and a
// gatewayd script (absent until a test writes it) of its own.
class Daemon {
public:
    // The extra arguments go last, after the defaults. Without withUci the "-c" and "-t" options
    // are left out, though the config folder is still created.
    explicit Daemon(std::vector<std::string> extra = {}, bool withUci = true)
    {
        std::filesystem::create_directories(ConfigDir());
        std::vector<std::string> arguments{DoubleProgram(),   "-s", Socket(),         "-r",
                                           Record().string(), "-x", Script().string()};
        if (withUci) {
            arguments.insert(arguments.end(), {"-c", ConfigDir().string(), "-t", StagingDir().string()});
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Start(arguments);
    }
    // A copy would kill and reap the same process a second time.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon()
    {
        // The test for a positive pid matters: kill() with -1 would signal every process the user
        // may signal. The process is reaped in this body, before folder_ is destroyed and its
        // files with it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string Socket() const { return (folder_.Path() / "bus.sock").string(); }
    std::filesystem::path ConfigDir() const { return folder_.Path() / "config"; }
    std::filesystem::path StagingDir() const { return folder_.Path() / "staging"; }
    std::filesystem::path Record() const { return folder_.Path() / "record"; }
    std::filesystem::path Script() const { return folder_.Path() / "script"; }
    std::filesystem::path Log() const { return folder_.Path() / "daemon.log"; }
    const std::filesystem::path& Folder() const { return folder_.Path(); }

    // SIGTERM; the exit status, -1 when it did not exit by itself in time.
    int Stop()
    {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to 200 times 10 ms, about two seconds. On a timeout pid_ is kept, so the
        // destructor can still kill the process.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A process ended by a signal has no exit status and gives -1 as well.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // As if it crashed: the socket file stays behind.
    void Kill()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marks the process as reaped, so Restart goes straight to Start and the destructor leaves
        // the old pid alone.
        pid_ = -1;
    }

    void Restart()
    {
        if (pid_ > 0) {
            // A failed ASSERT returns from Restart, so no second daemon is started beside one that
            // did not stop cleanly.
            ASSERT_EQ(Stop(), 0);
        }
        Start(arguments_);
    }

    // Runs the command line against this bus.
    SProcessResult Cli(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {DoubleProgram(), "-s", Socket()});
        return Tarnweld::Testing::RunProcess(arguments);
    }
    SProcessResult Call(const std::string& object, const std::string& method, const std::string& json = "{}") const
    {
        return Cli({"call", object, method, json});
    }

private:
    void Start(const std::vector<std::string>& arguments)
    {
        // Restart passes arguments_ itself, so this can be a self-assignment, which std::vector
        // allows.
        arguments_ = arguments;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The daemon's complaints go to a file the tests can read.
            const int log = ::open(Log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            // The copy on descriptor 2 does not inherit O_CLOEXEC and survives the exec, while the
            // first descriptor is closed by it. O_APPEND keeps the output from before a restart.
            if (log >= 0) {
                ::dup2(log, 2);
            }
            std::vector<char*> argv;
            for (const auto& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Up to 500 tries 5 ms apart, about 2.5 seconds. Connecting is the test rather than
        // looking for the socket file, because a file left by Kill exists but refuses connections.
        for (int i = 0; i < 500; ++i) {
            const int fd = ConnectTo(Socket());
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "ubus-double did not come up on " << Socket();
    }

    TemporaryDirectory folder_;
    pid_t pid_ = -1;
    std::vector<std::string> arguments_;
};

// A line-protocol client as the module's would be.
class Client {
public:
    // EXPECT does not end the test, so after a failed connection the object lives on with fd_ at
    // -1.
    explicit Client(const std::string& socket) : fd_(ConnectTo(socket)) { EXPECT_GE(fd_, 0) << socket; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }

    void Close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            // Lets a test close early and the destructor call Close again without closing a
            // descriptor number that was reused meanwhile.
            fd_ = -1;
        }
    }

    // Adds no newline, so a test can send part of a line or several lines at once. A failed send
    // returns silently and shows only in the missing reply.
    void SendRaw(const std::string& bytes) const
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next message, or nothing within the time (or when the bus hung up).
    std::optional<std::string> Next(int timeoutMs = 2000)
    {
        // Fixed once for the whole call, so a message arriving in pieces cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            // The buffer is searched before the socket, as one recv can bring several messages.
            // After "a\nb\nc" the calls return "a" and "b", and "c" waits for its newline.
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                hungUp_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Sends a request and returns the next message, its reply when nothing
    // else is under way.
    std::string Request(const std::string& json)
    {
        SendRaw(json + "\n");
        // The fallback text lets a test compare the result directly and shows plainly in the
        // failure message when no reply came.
        return Next().value_or("<nothing>");
    }

    bool HungUp()
    {
        if (!hungUp_) {
            // A message received here is dropped and the answer is then false, so a test should
            // read the messages it expects first.
            Next(500);
        }
        return hungUp_;
    }

private:
    int fd_;
    std::string buffer_;
    bool hungUp_ = false;
};

}  // namespace Tarnweld::Simulators::Ubus::Testing
