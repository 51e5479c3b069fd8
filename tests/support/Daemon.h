#pragma once

// A program that a test keeps running in the background (a bus double, a
// daemon), with its output appended to a file; stopped with stopSignal
// (SIGKILL unless given) and reaped when the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Tarnweld::Testing {

class Daemon {
public:
    // arguments[0] is the program's path.
    Daemon(const std::vector<std::string>& arguments, const std::string& log, int stopSignal = SIGKILL)
        : stopSignal_(stopSignal)
    {
        std::fflush(stdout);  // the child's freopen would write out a copy of what is buffered
        pid_ = ::fork();
        if (pid_ == 0) {
            if (std::freopen(log.c_str(), "a", stdout) == nullptr ||
                std::freopen(log.c_str(), "a", stderr) == nullptr) {
                ::_exit(126);
            }
            std::vector<std::string> copy = arguments;
            std::vector<char*> argv;
            for (auto& argument : copy) {
                argv.push_back(&argument[0]);
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            ::kill(pid_, stopSignal_);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

private:
    int stopSignal_;
    pid_t pid_ = -1;
};

}  // namespace Tarnweld::Testing
