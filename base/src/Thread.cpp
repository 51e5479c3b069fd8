#include "tarnweld/base/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <typeinfo>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

namespace {

pid_t CurrentThreadId()
{
    // gettid() is missing from older C libraries; the system call is not.
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The base library must not depend on the messaging library, yet the starter
// reports that library's error (zmq::error_t, a std::exception) with a label of
// its own. The error is therefore recognised by the name of its dynamic type,
// in the Itanium C++ ABI mangling that GCC and Clang use on every target we
// build for. cppzmq derives nothing from error_t, so an exact match suffices.
bool IsMessagingLibraryError(const std::exception& error)
{
    return std::strcmp(typeid(error).name(), "N3zmq7error_tE") == 0;
}

void ReportException(const std::string& threadName, const char* label, const std::exception& error)
{
    // One write, so that lines of threads failing together do not interleave.
    std::cerr << ("Thread: " + threadName + label + error.what() + "\n") << std::flush;
}

}  // namespace

// The new thread names itself when it starts; the creating thread keeps its
// own name.
Thread::Thread(const std::string& name) : name_(name), pid_(::getpid()), tid_(CurrentThreadId()) {}

Thread::~Thread()
{
    // A std::thread destroyed while joinable ends the process. Normally the
    // derived class has already cancelled and joined; this only catches runs
    // that ended by themselves and were never joined.
    alive_ = false;
    JoinThread();
}

void Thread::StartThread()
{
    std::lock_guard<std::mutex> handleLock(handleMutex_);
    // The earlier run must be joined before the gate is closed: its starter
    // opens the gate when it ends and would otherwise break this handshake.
    if (handle_ && handle_->joinable()) {
        handle_->join();
    }
    {
        std::lock_guard<std::mutex> gateLock(gateMutex_);
        gateClosed_ = true;
    }
    // Set here rather than on the new thread: a CancelThread() issued before
    // the new thread gets to run must not be overwritten by it.
    alive_ = true;
    started_ = false;
    handle_ = std::make_shared<std::thread>(&Thread::Starter, this);
}

void Thread::WaitForThreadStart()
{
    std::unique_lock<std::mutex> gateLock(gateMutex_);
    gateOpened_.wait(gateLock, [this] { return !gateClosed_; });
}

void Thread::SignalThreadStarted()
{
    OpenStartGate();
}

void Thread::OpenStartGate()
{
    std::lock_guard<std::mutex> gateLock(gateMutex_);
    if (gateClosed_) {
        gateClosed_ = false;
        gateOpened_.notify_all();
    }
}

void Thread::JoinThread()
{
    if (runningThreadId_.load() == std::this_thread::get_id()) {
        return;  // called from ThreadMain(): the thread ends once it returns
    }
    std::lock_guard<std::mutex> handleLock(handleMutex_);
    if (handle_ && handle_->joinable()) {
        handle_->join();
    }
}

void Thread::CancelThread()
{
    if (alive_) {
        alive_ = false;
    }
    JoinThread();
}

bool Thread::IsThreadAlive() const
{
    return alive_;
}

void Thread::SetAlive(bool alive)
{
    alive_ = alive;
}

std::string Thread::GetThreadName() const
{
    return name_;
}

pid_t Thread::GetThreadTID() const
{
    return tid_;
}

pid_t Thread::GetThreadPID() const
{
    return pid_;
}

Thread::TPriority Thread::GetPriority() const
{
    return priority_;
}

void Thread::SetName()
{
    // A refused name (too long) leaves the thread's old name; not worth failing for.
    (void)::pthread_setname_np(::pthread_self(), name_.c_str());
}

bool Thread::SetPriority(TPriority value)
{
    if (value == priority_) {
        return true;
    }
    int policy = SCHED_OTHER;
    if (value == 10) {
        policy = SCHED_BATCH;
    } else if (value == 19) {
        policy = SCHED_IDLE;
    }
    sched_param param{};
    param.sched_priority = 0;
    if (::pthread_setschedparam(::pthread_self(), policy, &param) != 0) {
        return false;
    }
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), value) != 0) {
        return false;
    }
    priority_ = value;
    return true;
}

void Thread::Starter()
{
    runningThreadId_ = std::this_thread::get_id();
    tid_ = CurrentThreadId();
    pid_ = ::getpid();
    SetName();
    started_ = true;
    // Anything that is not a std::exception is left to end the process.
    try {
        ThreadMain();
    } catch (const Exception& error) {
        ReportException(name_, ": Tarnweld exception occured: ", error);
    } catch (const std::exception& error) {
        ReportException(name_,
                        IsMessagingLibraryError(error) ? ": zmq exception occured: " : ": exception occured: ", error);
    }
    alive_ = false;
    OpenStartGate();
    runningThreadId_ = std::thread::id();
}

}  // namespace Tarnweld
