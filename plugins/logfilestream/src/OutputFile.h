#pragma once

#include <string>

namespace Tarnweld {
namespace Plugins {
namespace LogFiles {

// One log file, written with plain system calls so that every failure is
// seen and the way the file is opened is ours to choose. Failures are
// returned as "[ <errno> ] <text>"; an empty text means success.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends, or starts the file empty when truncate is set; created with
    // mode 0640 when missing. A symbolic link, a directory, a FIFO or a device
    // in the file's place is refused: none of them is ours to write into.
    std::string Open(const std::string& path, bool truncate);
    std::string Write(const std::string& text);
    std::string Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Points linkPath at target in one step: a new link under a temporary name
// is renamed over linkPath, which replaces whatever is there without
// following it, and readers of the link never find it missing.
std::string ReplaceSymbolicLink(const std::string& linkPath, const std::string& target);

// "[ <error> ] <system text of error>"
std::string DescribeError(int error);

}  // namespace LogFiles
}  // namespace Plugins
}  // namespace Tarnweld
