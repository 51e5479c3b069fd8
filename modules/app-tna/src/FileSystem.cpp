/*
 * Looks up and removes files by path without following a symbolic link in the last component. A
 * File is made from the path alone, so Close has nothing to release.
 */
#include "tarnweld/tna/FileSystem.h"

#include <filesystem>
#include <system_error>

namespace Tarnweld {
namespace Applications {
namespace TNA {

std::optional<File> FileSystem::Open(const std::string& path) const
{
    std::error_code error;
    // A missing path or a failed lookup gives a status that is not regular, so the error code
    // needs no check of its own.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        return File(path);
    }
    return std::nullopt;
}

void FileSystem::Close(File&) const {}

void FileSystem::Remove(const File& file) const
{
    // Links, directories and missing paths are left alone; a failing removal throws.
    if (Open(file.GetPath())) {
        std::filesystem::remove(file.GetPath());
    }
}

bool FileSystem::Find(const std::string& path) const
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    // A link counts as found even when its target is gone.
    return !error && std::filesystem::exists(status);
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
