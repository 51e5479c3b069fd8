/*
 * Lets a test run a program to completion and gives it scratch space on disk. RunProcess forks,
 * joins three pipes to the child's standard streams, serves them from one poll loop until both
 * outputs end, and only then reaps the child for its status. TemporaryDirectory ties a directory's
 * life to an object, which must outlive whatever still uses the path.
 */
#pragma once

// Process and temporary-directory helpers shared by the tests that run real
// programs (the hub, the crypto helper).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace Tarnweld::Testing {

struct SProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the test's environment, feeds it input and collects
// both output streams until it exits.
inline SProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& input = {})
{
    // Close-on-exec drops the child's original pipe ends at execv, while the dup2 copies stay
    // open. Otherwise the child would hold the write end of its own input and never see that input
    // end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        // execv returns only on failure, so a program that cannot be started yields status 127. It
        // does no PATH search, so the first argument must be a path.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    SProcessResult result;
    std::size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (::poll(fds, inFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char buffer[4096];
        for (int stream = 0; stream < 2; ++stream) {
            // Hang-up counts as well as POLLIN, so the read that returns 0 at the end of a stream
            // does take place.
            if (fds[stream].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[stream].fd, buffer, sizeof buffer);
            if (got > 0) {
                (stream == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (stream == 0 ? outOpen : errOpen) = false;
            }
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t sent = ::write(inFd, input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            if (sent < 0 || written == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    // Still open when both outputs ended before all input was taken. Closing it before waitpid
    // keeps a child that reads to the end of its input from waiting forever.
    if (inFd >= 0) {
        ::close(inFd);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

// A fresh directory removed again with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnweld-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string; on failure path_ stays
        // empty.
        if (::mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    // A copy would remove the directory while the other object still refers to it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace Tarnweld::Testing
