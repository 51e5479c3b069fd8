#pragma once

#include <optional>
#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

class File {
public:
    explicit File(const std::string& path) : path_(path) {}
    virtual ~File() = default;
    const std::string& GetPath() const { return path_; }

private:
    std::string path_;
};

// Checks on single paths. Symbolic links are never taken for the file they
// point to.
class FileSystem {
public:
    // A File when the path names an existing regular file, otherwise nothing.
    std::optional<File> Open(const std::string& path) const;
    void Close(File& file) const;
    // Removes the file when it is a regular file; otherwise does nothing.
    void Remove(const File& file) const;
    // True when anything (a link included) exists under the path; false when
    // nothing does or its status cannot be read.
    bool Find(const std::string& path) const;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
