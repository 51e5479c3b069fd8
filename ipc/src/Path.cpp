/*
 * Builds the endpoint text ZeroMQ expects by joining a transport prefix with a path, name, or host
 * and port, all unchecked. Base::Open() uses it with the bind flag.
 */
#include "tarnweld/ipc/Path.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

PathIpc::PathIpc(const std::string& path, bool bind) : path_(path), bind_(bind) {}
std::string PathIpc::GetAddress() const
{
    return "ipc://" + path_;
}

PathInproc::PathInproc(const std::string& name, bool bind) : name_(name), bind_(bind) {}
std::string PathInproc::GetAddress() const
{
    return "inproc://" + name_;
}

PathTcp::PathTcp(const std::string& host, std::uint16_t port, bool bind) : host_(host), port_(port), bind_(bind) {}
std::string PathTcp::GetAddress() const
{
    return "tcp://" + host_ + ":" + std::to_string(port_);
}

PathFromString::PathFromString(const std::string& endpoint, bool bind) : endpoint_(endpoint), bind_(bind) {}
std::string PathFromString::GetAddress() const
{
    return endpoint_;
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
