#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The system calls by which stored files are written. The storage classes
// take one so that a failing disk can be put in their place.
class IFileOperations {
public:
    virtual ~IFileOperations() = default;
    // As open(2), write(2), fsync(2), close(2) and rename(2): -1 and errno on failure.
    virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
    virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
    virtual int Fsync(int fd) = 0;
    virtual int Close(int fd) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
};

class PosixFileOperations : public IFileOperations {
public:
    int Open(const std::string& path, int flags, mode_t mode) override;
    ssize_t Write(int fd, const void* data, size_t size) override;
    int Fsync(int fd) override;
    int Close(int fd) override;
    int Rename(const std::string& from, const std::string& to) override;
};

// A failed step of writing or reading a stored file; what() names the step,
// the path and the system's reason.
class FileOperationError : public std::runtime_error {
public:
    FileOperationError(const std::string& message, bool inPlace) : std::runtime_error(message), inPlace_(inPlace) {}
    // True when the new file had already replaced the old one (only the
    // directory sync failed).
    bool InPlace() const { return inPlace_; }

private:
    bool inPlace_;
};

// The name under which a file is written before it is renamed into place:
// "." + name + ".tmp". Readers skip names that start with ".".
std::string TemporaryName(const std::string& name);

// Replaces directory/name by content so that a crash at any moment leaves
// either the old file or the new one: the bytes go to a temporary name in the
// same directory (created 0600, never through a symbolic link), are synced,
// renamed into place, and the directory is synced. A symbolic link in place
// of the file is refused. Throws FileOperationError; no temporary file is
// left behind on failure.
void WriteFileAtomically(IFileOperations& operations, const std::string& directory, const std::string& name,
                         const std::string& content);

// The whole content of a regular file, opened without following a symbolic
// link. Nothing when the path does not exist; FileOperationError for a link,
// something other than a regular file, or a read error.
std::optional<std::string> ReadRegularFile(const std::string& path);

// Creates the directory and its missing parents with the given mode; existing
// ones are left as they are. Throws std::filesystem::filesystem_error.
void CreateDirectories(const std::string& path, mode_t mode);

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
