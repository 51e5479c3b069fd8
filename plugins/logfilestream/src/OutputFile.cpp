#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tarnweld {
namespace Plugins {
namespace LogFiles {

std::string DescribeError(int error)
{
    return "[ " + std::to_string(error) + " ] " + std::strerror(error);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string OutputFile::Open(const std::string& path, bool truncate)
{
    Close();
    // O_NONBLOCK only matters for a FIFO planted in the file's place: without
    // it the open would wait for a reader and stall the writer thread. It has
    // no effect on regular files.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0640);
    if (fd < 0) {
        return DescribeError(errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return DescribeError(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    fd_ = fd;
    return {};
}

std::string OutputFile::Write(const std::string& text)
{
    if (fd_ < 0) {
        return DescribeError(EBADF);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(fd_, text.data() + written, text.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return DescribeError(errno);
        }
        written += static_cast<std::size_t>(result);
    }
    return {};
}

std::string OutputFile::Close()
{
    if (fd_ < 0) {
        return {};
    }
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error (Linux), so no retry.
    return ::close(fd) == 0 ? std::string() : DescribeError(errno);
}

std::string ReplaceSymbolicLink(const std::string& linkPath, const std::string& target)
{
    const std::string temporary = linkPath + ".tmp";
    // A leftover of an interrupted replacement; unlink never follows a link.
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        return DescribeError(errno);
    }
    if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return DescribeError(error);
    }
    return {};
}

}  // namespace LogFiles
}  // namespace Plugins
}  // namespace Tarnweld
