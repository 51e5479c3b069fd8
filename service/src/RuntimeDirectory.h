#pragma once

#include <string>

namespace Tarnweld::Core {

// Makes the runtime directory safe to hold the channels' socket files: a
// missing directory is created with mode 0700 (its parent must exist); an
// existing one must be a directory, not a symbolic link, owned by this
// process's effective user, with no access at all for group or others.
// Returns an empty text when the directory is fine, else what is wrong with
// it (the hub then refuses to start).
std::string PrepareRuntimeDirectory(const std::string& path);

// The hub's single-instance lock: an exclusive flock on a file in the
// runtime directory, held while this object lives and given up by the
// kernel when the process ends, however it ends.
class SingleInstanceLock {
public:
    // Throws Exception("TarnweldCore", "process already started.") when
    // another process holds the lock, Exception("TarnweldCore", <reason>)
    // when the file cannot be opened.
    explicit SingleInstanceLock(const std::string& path);
    ~SingleInstanceLock();

    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    int descriptor_ = -1;
};

}  // namespace Tarnweld::Core
