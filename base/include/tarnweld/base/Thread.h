#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tarnweld {

// A named worker thread with a start handshake: StartThread() followed by
// WaitForThreadStart() returns once ThreadMain() has called SignalThreadStarted()
// or has ended, whichever comes first. ThreadMain() loops poll IsThreadAlive().
//
// Derived classes cancel their thread in their own destructors, while their
// ThreadMain() can still run. The base destructor only clears alive and joins
// as a last resort, so that a forgotten thread never ends the process.
class Thread {
public:
    // A nice value, -20 (most favoured) to 19 (least favoured).
    using TPriority = int;

    explicit Thread(const std::string& name);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void StartThread();
    void WaitForThreadStart();
    void SignalThreadStarted();
    void JoinThread();
    void CancelThread();

    bool IsThreadAlive() const;
    void SetAlive(bool alive);

    std::string GetThreadName() const;
    pid_t GetThreadTID() const;
    pid_t GetThreadPID() const;
    TPriority GetPriority() const;

    // Names the calling thread; names longer than 15 characters are refused by
    // the system and the thread keeps its old name.
    void SetName();

    // Meant to be called on the thread itself: the scheduling policy is applied
    // to the calling thread, the nice value to the stored thread id. Returns
    // false (and keeps the old priority) when the system refuses, e.g. a
    // negative nice value without the privilege for it.
    bool SetPriority(TPriority value);

protected:
    virtual void ThreadMain() = 0;

private:
    void Starter();
    void OpenStartGate();

    const std::string name_;

    // Guarded by handleMutex_. Held for the whole join so that two threads
    // never join the same std::thread.
    std::shared_ptr<std::thread> handle_;
    std::mutex handleMutex_;

    // The start gate: closed by StartThread(), opened by SignalThreadStarted()
    // or when the starter ends. gateClosed_ is written under gateMutex_.
    std::mutex gateMutex_;
    std::condition_variable gateOpened_;
    std::atomic<bool> gateClosed_{false};

    std::atomic<TPriority> priority_{0};
    std::atomic<pid_t> pid_;
    std::atomic<pid_t> tid_;
    std::atomic<bool> alive_{true};
    std::atomic<bool> started_{false};

    // The id of the thread running the starter, empty outside it; lets a
    // thread that cancels or joins itself skip the join instead of deadlocking.
    std::atomic<std::thread::id> runningThreadId_{};
};

}  // namespace Tarnweld
