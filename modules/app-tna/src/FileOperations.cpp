/*
 * Reads and writes files so that a reader finds either the old or the new content, and symbolic
 * links are refused as the final path component. WriteFileAtomically fills a hidden temporary file
 * in the target directory, syncs and closes it, renames it over the target and then syncs the
 * directory; that order must stay. The main steps go through IFileOperations, so they can be
 * replaced, while link checks and clean-up call the system directly. Writers of the same name have
 * to take turns, because they share one temporary name.
 */
#include "tarnweld/tna/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Tarnweld {
namespace Applications {
namespace TNA {

int PosixFileOperations::Open(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t PosixFileOperations::Write(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size);
}

int PosixFileOperations::Fsync(int fd)
{
    return ::fsync(fd);
}

int PosixFileOperations::Close(int fd)
{
    return ::close(fd);
}

int PosixFileOperations::Rename(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str());
}

// The temporary file sits in the same directory as the target, since rename cannot cross file
// systems. The name punch becomes .punch.tmp.
std::string TemporaryName(const std::string& name)
{
    return "." + name + ".tmp";
}

namespace {

std::string Reason(int error)
{
    return std::strerror(error);
}

// Closes the descriptor and removes the temporary file unless released.
class PendingFile {
public:
    PendingFile(IFileOperations& operations, std::string path, int fd)
        : operations_(operations), path_(std::move(path)), fd_(fd)
    {
    }
    ~PendingFile()
    {
        if (fd_ >= 0) {
            operations_.Close(fd_);
        }
        if (!released_) {
            ::unlink(path_.c_str());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int Fd() const { return fd_; }
    // Close errors count: on some file systems a delayed write fails only here.
    int Close()
    {
        const int fd = fd_;
        // Cleared before the call, so the destructor does not close the descriptor a second time,
        // even when this close fails.
        fd_ = -1;
        return operations_.Close(fd);
    }
    // To be called once the rename has succeeded; until then each early exit removes the temporary
    // file.
    void Release() { released_ = true; }

private:
    IFileOperations& operations_;
    const std::string path_;
    int fd_;
    bool released_ = false;
};

}  // namespace

void WriteFileAtomically(IFileOperations& operations, const std::string& directory, const std::string& name,
                         const std::string& content)
{
    const std::string target = directory + "/" + name;
    const std::string temporary = directory + "/" + TemporaryName(name);
    // O_EXCL makes the open fail if the name exists in any form, so content is not written into a
    // file or link that somebody else put there.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

    // A link planted after this check is still not followed: rename replaces
    // the link itself. The check is there to refuse loudly.
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        throw FileOperationError("refusing to replace symbolic link " + target, false);
    }

    int fd = operations.Open(temporary, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write that was cut off; only a regular file is removed.
        if (::lstat(temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            ::unlink(temporary.c_str());
            fd = operations.Open(temporary, flags, 0600);
        } else {
            // lstat may have changed errno, and the message below is built from it.
            errno = EEXIST;
        }
    }
    if (fd < 0) {
        // EEXIST here: a link or a directory under the temporary name, not ours to remove.
        throw FileOperationError("create " + temporary + ": " + Reason(errno), false);
    }
    PendingFile pending(operations, temporary, fd);

    std::size_t written = 0;
    // A write may take only part of the data. With 10000 bytes and a first count of 4096, the next
    // call starts at offset 4096 and asks for 5904. Empty content skips the loop and leaves an
    // empty file.
    while (written < content.size()) {
        const ssize_t count = operations.Write(pending.Fd(), content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileOperationError("write " + temporary + ": " + Reason(errno), false);
        }
        // Treated as a full disk, because trying again without progress could loop forever.
        if (count == 0) {
            throw FileOperationError("write " + temporary + ": " + Reason(ENOSPC), false);
        }
        written += static_cast<std::size_t>(count);
    }
    // The data has to reach the disk before the rename; otherwise a power cut could leave the new
    // name on an incomplete file.
    if (operations.Fsync(pending.Fd()) != 0) {
        throw FileOperationError("sync " + temporary + ": " + Reason(errno), false);
    }
    if (pending.Close() != 0) {
        throw FileOperationError("close " + temporary + ": " + Reason(errno), false);
    }
    if (operations.Rename(temporary, target) != 0) {
        throw FileOperationError("rename " + temporary + " to " + target + ": " + Reason(errno), false);
    }
    pending.Release();

    // The rename is durable only once the directory is.
    const int directoryFd = operations.Open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directoryFd < 0) {
        // From here on the errors carry true: the new content is already under the target name,
        // and only its durability is in doubt. The errors before the rename carry false, with the
        // target untouched.
        throw FileOperationError("open directory " + directory + ": " + Reason(errno), true);
    }
    const int synced = operations.Fsync(directoryFd);
    // Saved before Close, which may overwrite errno.
    const int error = errno;
    operations.Close(directoryFd);
    if (synced != 0) {
        throw FileOperationError("sync directory " + directory + ": " + Reason(error), true);
    }
}

// Returns no value only when the file does not exist; an empty file gives an empty string, and
// other failures throw.
std::optional<std::string> ReadRegularFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (error == ELOOP) {
            throw FileOperationError("refusing symbolic link " + path, false);
        }
        throw FileOperationError("open " + path + ": " + Reason(error), false);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat status {};
    // Asks the open descriptor and not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        throw FileOperationError("status of " + path + ": " + Reason(errno), false);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileOperationError(path + " is not a regular file", false);
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileOperationError("read " + path + ": " + Reason(errno), false);
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// Creates each missing level with the given mode, less the umask; levels that exist keep their
// permissions. For /a/b/ it makes /a and then /a/b, skipping the root and the empty component
// after the last slash.
void CreateDirectories(const std::string& path, mode_t mode)
{
    namespace fs = std::filesystem;
    fs::path partial;
    for (const auto& component : fs::path(path)) {
        partial /= component;
        if (component.empty() || component == "/" || component == "." || component == "..") {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("cannot create directory", partial,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
