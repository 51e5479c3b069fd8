#pragma once

// The `unshare` words that give a child process a network namespace of its
// own: plain "-n" where this user may make one (root), else a user namespace
// that maps the current user to itself with it (unprivileged users, where
// the kernel allows user namespaces). Empty when neither works. Hubs started
// in such a namespace take their machine-wide names (the single-instance
// lock, the channels) apart from a developer's hub and from other tests.

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Testing {

// Moves the calling process into a new network namespace (as root directly,
// otherwise inside a new user namespace that maps the caller's own ids).
// Must run while the process has a single thread (a file-level constant's
// initialiser). False when neither is permitted; the caller then skips.
inline bool EnterPrivateNetwork()
{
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

inline const std::vector<std::string>& PrivateNetworkUnshare()
{
    static const std::vector<std::string> words = [] {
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
