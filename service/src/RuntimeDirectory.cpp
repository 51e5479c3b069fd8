#include "RuntimeDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::Core {

namespace {

constexpr const char* kServiceName = "TarnweldCore";

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Refused(const std::string& path, const std::string& reason)
{
    return "runtime directory " + path + " refused: " + reason;
}

}  // namespace

std::string PrepareRuntimeDirectory(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return Refused("\"" + path + "\"", "not an absolute path");
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return Refused(path, std::strerror(errno));
        }
        // Created closed; an existing one (made meanwhile) is checked below.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return Refused(path, std::string("cannot be created: ") + std::strerror(errno));
        }
        if (::lstat(path.c_str(), &status) != 0) {
            return Refused(path, std::strerror(errno));
        }
    }
    if (S_ISLNK(status.st_mode)) {
        return Refused(path, "is a symbolic link");
    }
    if (!S_ISDIR(status.st_mode)) {
        return Refused(path, "not a directory");
    }
    const uid_t user = ::geteuid();
    if (status.st_uid != user) {
        return Refused(
            path, "owned by uid " + std::to_string(status.st_uid) + ", not by the hub's uid " + std::to_string(user));
    }
    if ((status.st_mode & 077) != 0) {
        return Refused(path, "group or others have access (mode " + Octal(status.st_mode) + ", must be 0700)");
    }
    return std::string();
}

SingleInstanceLock::SingleInstanceLock(const std::string& path)
{
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor_ < 0) {
        throw Exception(kServiceName, "single-instance lock " + path + ": " + std::strerror(errno));
    }
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor_);
        descriptor_ = -1;
        if (error == EWOULDBLOCK) {
            throw Exception(kServiceName, "process already started.");
        }
        throw Exception(kServiceName, "single-instance lock " + path + ": " + std::strerror(error));
    }
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

}  // namespace Tarnweld::Core
