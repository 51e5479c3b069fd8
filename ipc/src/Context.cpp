#include "tarnweld/ipc/Context.h"

#include <cerrno>

#include <zmq.h>
#include <zmq.hpp>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

Context& Context::getInstance()
{
    // A function-local static: created once, thread-safe, destroyed at exit.
    static Context instance;
    std::lock_guard<std::mutex> lock(instance.mutex_);
    if (instance.handle_ != nullptr) {
        // Terminating the context must not wait for messages nobody will take.
        zmq_ctx_set(instance.handle_, ZMQ_BLOCKY, 0);
    }
    return instance;
}

Context::Context()
{
    handle_ = zmq_ctx_new();
    if (handle_ == nullptr) {
        throw zmq::error_t();
    }
}

Context::~Context()
{
    Destroy(handle_);
}

void Context::Destroy(void* handle)
{
    if (handle == nullptr) {
        return;
    }
    while (zmq_ctx_term(handle) != 0 && zmq_errno() == EINTR) {
    }
}

Context::operator void*() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
}

void Context::terminate()
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handle = handle_;
        handle_ = nullptr;
    }
    Destroy(handle);
    throw Exception("Context", "zmq context was terminated.");
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
