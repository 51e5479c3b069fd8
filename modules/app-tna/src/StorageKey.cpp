/*
 * Reads the storage key from a file and returns it only after the file and its contents have
 * passed their checks. The path is opened once, and the type, owner, mode and contents all come
 * from that one descriptor, so a file put in its place between two steps is not mixed in. Each
 * rejection throws StorageKeyException, and the descriptor wrapper closes the file however the
 * function ends.
 */
#include "tarnweld/tna/StorageKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarnweld/tna/Crypto.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string ReadStorageKey(const std::string& path)
{
    if (path.empty()) {
        throw StorageKeyException("no storage key file configured");
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so that the regular-file
    // check can reject it. O_NOFOLLOW makes the open fail if the last path component is a symbolic
    // link.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        throw StorageKeyException("unable to open storage key file " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw StorageKeyException("storage key file " + path + " is not a regular file");
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        throw StorageKeyException("storage key file " + path + " is owned by another user");
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw StorageKeyException("storage key file " + path + " must be accessible by its owner only (mode 0600)");
    }

    // A key and a line break at most; anything longer is not a key file.
    char buffer[Crypto::kKeyLength + 3];
    std::string key;
    for (;;) {
        const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw StorageKeyException("unable to read storage key file " + path + ": " + std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        key.append(buffer, static_cast<std::size_t>(count));
        // With a 32-character key the longest useful file is 34 bytes, the key plus CR LF, so
        // reading stops once a 35th byte is in.
        if (key.size() > Crypto::kKeyLength + 2) {
            break;
        }
    }
    std::memset(buffer, 0, sizeof buffer);
    if (!key.empty() && key.back() == '\n') {
        key.pop_back();
        if (!key.empty() && key.back() == '\r') {
            key.pop_back();
        }
    }
    if (!Crypto::IsValidKey(key)) {
        throw StorageKeyException("storage key file " + path + " does not hold 32 printable ASCII characters");
    }
    return key;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
