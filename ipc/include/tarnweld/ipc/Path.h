#pragma once

#include <cstdint>
#include <string>

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

// Where a socket lives and whether it binds there or connects to it.
class Path {
public:
    virtual std::string GetAddress() const = 0;
    virtual bool BindToAddress() const = 0;

protected:
    // Paths are values; nobody deletes one through this base.
    Path() = default;
    Path(const Path&) = default;
    Path& operator=(const Path&) = default;
    ~Path() = default;
};

// A Unix socket; paths starting with "@" are in the Linux abstract namespace,
// so no file is created.
class PathIpc final : public Path {
public:
    PathIpc(const std::string& path, bool bind);
    std::string GetAddress() const override;
    bool BindToAddress() const override { return bind_; }

private:
    std::string path_;
    bool bind_;
};

class PathInproc final : public Path {
public:
    PathInproc(const std::string& name, bool bind);
    std::string GetAddress() const override;
    bool BindToAddress() const override { return bind_; }

private:
    std::string name_;
    bool bind_;
};

class PathTcp final : public Path {
public:
    PathTcp(const std::string& host, std::uint16_t port, bool bind);
    std::string GetAddress() const override;
    bool BindToAddress() const override { return bind_; }

private:
    std::string host_;
    std::uint16_t port_;
    bool bind_;
};

// A complete ZeroMQ endpoint text, used unchanged.
class PathFromString final : public Path {
public:
    PathFromString(const std::string& endpoint, bool bind);
    std::string GetAddress() const override;
    bool BindToAddress() const override { return bind_; }

private:
    std::string endpoint_;
    bool bind_;
};

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
