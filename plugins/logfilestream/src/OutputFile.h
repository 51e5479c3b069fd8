#pragma once

#include <cstdint>
#include <string>

namespace Tarnweld {
namespace Plugins {
namespace LogFiles {

// One log file of the ring, written with plain system calls so that every
// failure is seen and the way the file is opened is ours to choose. Failures
// are returned as "[ <errno> ] <text>" or a description; an empty text means
// success.
//
// Only the ring's own files are ever written: a regular file of this
// process's user with no other name. Anything else in a file's place (a
// symbolic link, a file of another user, a hard link to some other file, a
// directory, a FIFO, a device) is foreign: it is never opened for writing,
// followed or removed, and the open reports it with foreign set.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends to the ring's own file at path, or creates it when there is
    // none (exclusively, mode 0640).
    std::string OpenForAppend(const std::string& path, bool& foreign);
    // Starts the file empty: the ring's own file at path is removed, then a
    // new one is created exclusively (O_EXCL), so nothing planted in between
    // is ever opened.
    std::string OpenNew(const std::string& path, bool& foreign);
    std::string Write(const std::string& text);
    std::string Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Bytes in the open file; 0 when none is open or it cannot be told.
    std::int64_t Size() const;

private:
    std::string Create(const std::string& path, bool& foreign);
    std::string Adopt(int fd, const std::string& path, bool& foreign);

    int fd_ = -1;
};

// Why the entry at path is not one of the ring's own files; empty when it is
// or when there is none.
std::string ForeignEntry(const std::string& path);

// Points linkPath at target in one step: a new link under a temporary name
// is renamed over linkPath, which replaces whatever is there without
// following it, and readers of the link never find it missing.
std::string ReplaceSymbolicLink(const std::string& linkPath, const std::string& target);

// Makes the directory and every missing parent with mode 0700, then checks
// that the ring may use it: a directory (a link to one is followed) of this
// process's user or root that no group or other user can write to, so that
// nobody else can plant files in it. Empty on success; created is set when
// the directory itself was missing.
std::string PrepareDirectory(const std::string& path, bool& created);

// "[ <error> ] <system text of error>"
std::string DescribeError(int error);

}  // namespace LogFiles
}  // namespace Plugins
}  // namespace Tarnweld
