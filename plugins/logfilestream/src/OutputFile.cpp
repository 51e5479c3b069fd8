#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Tarnweld {
namespace Plugins {
namespace LogFiles {

namespace {

// Why a file with this status is not one of the ring's own; empty when it is.
std::string Foreignness(const struct stat& status)
{
    if (S_ISLNK(status.st_mode)) {
        return "is a symbolic link";
    }
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    if (status.st_uid != ::geteuid()) {
        return "belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    }
    if (status.st_nlink != 1) {
        return "has other names (" + std::to_string(status.st_nlink) + " links)";
    }
    return {};
}

}  // namespace

std::string DescribeError(int error)
{
    return "[ " + std::to_string(error) + " ] " + std::strerror(error);
}

std::string ForeignEntry(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {};
    }
    return Foreignness(status);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// O_NONBLOCK only matters for a FIFO planted in the file's place between the
// check and the open: without it the open would wait for a reader and stall
// the writer thread. It has no effect on regular files.
std::string OutputFile::Adopt(int fd, const std::string& path, bool& foreign)
{
    if (fd < 0) {
        const int error = errno;
        // A symbolic link (O_NOFOLLOW) or anything at all (O_EXCL) took the place.
        foreign = error == ELOOP || error == EEXIST;
        return DescribeError(error) + (foreign ? " ('" + path + "' was planted)" : std::string());
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return DescribeError(error);
    }
    const std::string why = Foreignness(status);
    if (!why.empty()) {
        ::close(fd);
        foreign = true;
        return why;
    }
    fd_ = fd;
    return {};
}

std::string OutputFile::Create(const std::string& path, bool& foreign)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_APPEND;
    return Adopt(::open(path.c_str(), flags, 0640), path, foreign);
}

std::string OutputFile::OpenForAppend(const std::string& path, bool& foreign)
{
    Close();
    foreign = false;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return DescribeError(errno);
        }
        return Create(path, foreign);
    }
    const std::string why = Foreignness(status);
    if (!why.empty()) {
        foreign = true;
        return why;
    }
    // No O_CREAT: what is opened is what was there; checked again on the descriptor.
    return Adopt(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), path, foreign);
}

std::string OutputFile::OpenNew(const std::string& path, bool& foreign)
{
    Close();
    foreign = false;
    const std::string why = ForeignEntry(path);
    if (!why.empty()) {
        foreign = true;
        return why;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return DescribeError(errno);
    }
    return Create(path, foreign);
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

std::int64_t OutputFile::Size() const
{
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(status.st_size);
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

std::string PrepareDirectory(const std::string& path, bool& created)
{
    created = false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return DescribeError(errno);
        }
        // Every missing level, from the top down, closed to others.
        for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string level = path.substr(0, slash);
            if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
                return DescribeError(errno) + " - creating '" + level + "'";
            }
            if (slash == std::string::npos) {
                break;
            }
        }
        created = true;
        if (::stat(path.c_str(), &status) != 0) {
            return DescribeError(errno);
        }
    }
    if (!S_ISDIR(status.st_mode)) {
        return "it is not a directory";
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return "it belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string("group or other users may write to it (mode ") + mode + ")";
    }
    return {};
}

}  // namespace LogFiles
}  // namespace Plugins
}  // namespace Tarnweld
