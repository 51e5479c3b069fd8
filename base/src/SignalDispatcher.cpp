#include "tarnweld/base/SignalDispatcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Tarnweld {

namespace {

// Write end of the self-pipe, -1 until the dispatch state exists. The signal
// handler reads it; a lock-free atomic is safe to use in signal context.
std::atomic<int> signalPipeWriteFd{-1};

// Byte that asks the dispatcher thread to end; no signal has number 0.
constexpr unsigned char kStopByte = 0;

class DispatchState {
public:
    static DispatchState& Instance()
    {
        static DispatchState state;
        return state;
    }

    // The state of a process that is past its static destruction is gone;
    // callers then find nullptr here.
    static DispatchState* Current() { return current_.load(); }

    void Register(int signal, SignalDispatcher::THandler handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (installed_.count(signal) == 0) {
            struct sigaction action {};
            action.sa_handler = &SignalDispatcher::SignalHandler;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(signal, &action, nullptr) != 0) {
                throw std::system_error(
                    errno, std::generic_category(),
                    "SignalDispatcher: cannot install handler for signal " + std::to_string(signal));
            }
            installed_.insert(signal);
        }
        handlers_[signal].push_back(std::move(handler));
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.clear();
    }

    DispatchState(const DispatchState&) = delete;
    DispatchState& operator=(const DispatchState&) = delete;

private:
    DispatchState()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "SignalDispatcher: pipe");
        }
        readFd_ = fds[0];
        // The handler must never block: with a full pipe a signal is dropped.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        signalPipeWriteFd = fds[1];
        thread_ = std::thread(&DispatchState::DispatchLoop, this);
        current_ = this;
    }

    ~DispatchState()
    {
        current_ = nullptr;
        stopping_ = true;
        const unsigned char stop = kStopByte;
        if (::write(signalPipeWriteFd.load(), &stop, 1) < 0) {
            // The pipe is full, so the thread has bytes to read and sees stopping_.
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // a handler called exit()
        } else {
            thread_.join();
        }
        // The pipe stays open until the process ends: a signal may still come
        // in, and its handler must not write into a descriptor number that
        // has been reused for something else.
    }

    void DispatchLoop()
    {
        ::pthread_setname_np(::pthread_self(), "SignalDispatch");
        unsigned char received[64];
        while (!stopping_) {
            const ssize_t count = ::read(readFd_, received, sizeof(received));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                std::cerr << "SignalDispatcher: signal pipe failed, no further signals are dispatched\n";
                return;
            }
            for (ssize_t i = 0; i < count && !stopping_; ++i) {
                if (received[i] != kStopByte) {
                    Dispatch(received[i]);
                }
            }
        }
    }

    void Dispatch(int signal)
    {
        std::vector<SignalDispatcher::THandler> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = handlers_.find(signal);
            if (found == handlers_.end()) {
                return;
            }
            handlers = found->second;
        }
        // Called without the lock, so that a handler may register handlers or
        // destroy a dispatcher.
        for (const auto& handler : handlers) {
            try {
                handler(signal);
            } catch (const std::exception& error) {
                std::cerr << ("SignalDispatcher: exception occured in handler for signal " + std::to_string(signal) +
                              ": " + error.what() + "\n");
            } catch (...) {
                std::cerr << ("SignalDispatcher: unknown exception occured in handler for signal " +
                              std::to_string(signal) + "\n");
            }
        }
    }

    static std::atomic<DispatchState*> current_;

    std::mutex mutex_;
    std::map<int, std::vector<SignalDispatcher::THandler>> handlers_;  // guarded by mutex_
    std::set<int> installed_;                                          // guarded by mutex_
    int readFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::atomic<DispatchState*> DispatchState::current_{nullptr};

}  // namespace

SignalDispatcher::SignalDispatcher()
{
    // Creating the state here finishes it before this object, so that a
    // dispatcher with static storage is destroyed before the state is.
    DispatchState::Instance();
}

SignalDispatcher::~SignalDispatcher()
{
    if (DispatchState* state = DispatchState::Current()) {
        state->Clear();
    }
}

void SignalDispatcher::RegisterSignalHandler(int signal, THandler handler)
{
    if (DispatchState* state = DispatchState::Current()) {
        state->Register(signal, std::move(handler));
    }
}

void SignalDispatcher::SignalHandler(int signal)
{
    const int savedErrno = errno;
    const int fd = signalPipeWriteFd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        if (::write(fd, &number, 1) < 0) {
            // Pipe full: nothing can be done in signal context; the signal is lost.
        }
    }
    errno = savedErrno;
}

}  // namespace Tarnweld
