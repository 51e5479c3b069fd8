#pragma once

// The `unshare` words that give a child process a network namespace of its
// own: plain "-n" where this user may make one (root), else a user namespace
// that maps the current user to itself with it (unprivileged users, where
// the kernel allows user namespaces). Empty when neither works. Hubs started
// in such a namespace take their machine-wide names (the TCP ports, abstract
// test sockets) apart from a developer's hub and from other tests.
//
// The hub's channels and its single-instance lock live in its runtime
// directory (Channels::RuntimeDirectory()), not in the network namespace:
// both helpers below also give the test program a fresh private runtime
// directory (TARNWELD_RUNTIME_DIR, inherited by every child process it
// starts), removed again when the program ends.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace Tarnweld {
namespace Testing {

// Creates a directory of mode 0700 under /tmp and points
// TARNWELD_RUNTIME_DIR at it, once per process; false when it cannot. The
// process that made it removes it at exit (forked children do not).
inline bool UsePrivateRuntimeDirectory()
{
    static const bool made = [] {
        char pattern[] = "/tmp/tarnweld-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return false;
        }
        static std::string directory;
        static pid_t owner = 0;
        directory = pattern;
        owner = ::getpid();
        std::atexit([] {
            if (::getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(directory, ignored);
            }
        });
        return ::setenv("TARNWELD_RUNTIME_DIR", pattern, 1) == 0;
    }();
    return made;
}

// Moves the calling process into a new network namespace (as root directly,
// otherwise inside a new user namespace that maps the caller's own ids).
// Must run while the process has a single thread (a file-level constant's
// initialiser). False when neither is permitted; the caller then skips.
// Also gives the process a private runtime directory.
inline bool EnterPrivateNetwork()
{
    if (!UsePrivateRuntimeDirectory()) {
        return false;
    }
    if (::unshare(CLONE_NEWNET) == 0) {
        return true;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    const auto write = [](const char* path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        return static_cast<bool>(file.flush());
    };
    return write("/proc/self/setgroups", "deny") &&
           write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// EnterPrivateNetwork with the namespace's loopback interface up, for tests
// that serve or reach TCP ports on 127.0.0.1 (the service simulator, the
// information server). Same rules: call it from a file-level constant.
inline bool EnterPrivateNetworkWithLoopback()
{
    if (!EnterPrivateNetwork()) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Also gives the calling process (and so the children it starts) a private
// runtime directory; empty when that fails too.
inline const std::vector<std::string>& PrivateNetworkUnshare()
{
    static const std::vector<std::string> words = [] {
        if (!UsePrivateRuntimeDirectory()) {
            return std::vector<std::string>{};
        }
        if (std::system("unshare -n true >/dev/null 2>&1") == 0) {
            return std::vector<std::string>{"-n"};
        }
        if (std::system("unshare --map-current-user -n true >/dev/null 2>&1") == 0) {
            return std::vector<std::string>{"--map-current-user", "-n"};
        }
        return std::vector<std::string>{};
    }();
    return words;
}

}  // namespace Testing
}  // namespace Tarnweld
