#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/FileOperations.h"
#include "tarnweld/tna/TagsList.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

class TagsListStorageException : public Exception {
public:
    explicit TagsListStorageException(const std::string& message) : Exception("TagsListStorage", message) {}
};

// The last allowed tag list, one encrypted file "tags_list.dat" in its
// directory, replaced atomically.
class TagsListStorage {
public:
    static constexpr const char* kFileName = "tags_list.dat";

    // Throws Exception("Crypto", ...) for a key that is not 32 printable characters.
    TagsListStorage(const std::string& directory, const std::string& storageKey,
                    std::shared_ptr<IFileOperations> fileOperations = std::make_shared<PosixFileOperations>());
    virtual ~TagsListStorage() = default;

    // Creates the directory (0700) when missing and replaces the file.
    // Throws TagsListStorageException; the old list is then still in place.
    void Save(const TagsList& tags);
    // The stored list; nothing when there is none or it cannot be read (a
    // symbolic link in its place, a read error: logged at ERROR). A list
    // under another key reads as empty, as the cipher cannot tell it apart.
    std::optional<TagsList> Load();

    std::string GetFilePath() const;
    void SetTagsListStorageLogClient(std::shared_ptr<Log::ILogClient> logClient);

private:
    const std::string directory_;
    const std::string storageKey_;
    std::shared_ptr<IFileOperations> fileOperations_;
    std::shared_ptr<Log::ILogClient> logClient_;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
