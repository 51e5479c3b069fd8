#pragma once

#include <mutex>

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// The one ZeroMQ context of the process.
class Context {
public:
    // Creates the context on first use; a failure raises zmq::error_t.
    static Context& getInstance();

    operator void*() const;

    // Destroys the context now and always throws Exception("Context", ...).
    void terminate();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

private:
    Context();
    ~Context();

    static void Destroy(void* handle);

    mutable std::mutex mutex_;  // guards handle_
    void* handle_ = nullptr;
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
