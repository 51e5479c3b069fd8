#pragma once

#include <functional>

namespace Tarnweld {

// Front end to the one process-wide table of signal handlers; every
// SignalDispatcher object works on the same table.
//
// The operating-system handler only records the signal. The registered
// handlers run afterwards on a dispatcher thread of their own, in registration
// order, once per received signal, so they may lock, log, allocate and send
// like any other code.
class SignalDispatcher {
public:
    using THandler = std::function<void(int)>;

    SignalDispatcher();
    // Empties the whole table; the operating-system handlers stay installed
    // and find no handlers afterwards.
    virtual ~SignalDispatcher();

    // The operating-system handler is installed the first time a signal is
    // registered and never again. Throws std::system_error for a signal that
    // cannot be caught.
    void RegisterSignalHandler(int signal, THandler handler);

    // What the operating system calls; async-signal-safe.
    static void SignalHandler(int signal);
};

}  // namespace Tarnweld
