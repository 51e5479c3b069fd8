/*
 * Keeps a tags list as one encrypted file and reads it back. Saving converts the whole list in
 * memory before it touches the disk, and loading goes the other way with the same key. A failed
 * write throws, whereas a failed read is logged and looks to the caller like an absent list.
 */
#include "tarnweld/tna/TagsListStorage.h"

#include <sys/stat.h>

#include <filesystem>

#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/Crypto.h"
#include "tarnweld/tna/FileContent.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

TagsListStorage::TagsListStorage(const std::string& directory, const std::string& storageKey,
                                 std::shared_ptr<IFileOperations> fileOperations)
    : directory_(directory), storageKey_(storageKey), fileOperations_(std::move(fileOperations))
{
    // The object itself is not used: building it runs Crypto's constructor on the key now, so an
    // exception from it comes out here and not at the first Save or Load.
    Crypto check(storageKey_);
}

std::string TagsListStorage::GetFilePath() const
{
    return directory_ + "/" + kFileName;
}

void TagsListStorage::SetTagsListStorageLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    logClient_ = std::move(logClient);
}

void TagsListStorage::Save(const TagsList& tags)
{
    EncryptedFileContent<TagsList> content(storageKey_);
    content.FromObject(tags);
    try {
        CreateDirectories(directory_, 0700);
        WriteFileAtomically(*fileOperations_, directory_, kFileName, content.GetContent());
    } catch (const std::exception& error) {
        throw TagsListStorageException("unable to save tags list " + GetFilePath() + ": " + error.what());
    }
}

std::optional<TagsList> TagsListStorage::Load()
{
    std::optional<std::string> bytes;
    try {
        bytes = ReadRegularFile(GetFilePath());
    } catch (const FileOperationError& error) {
        if (!logClient_) {
            logClient_ = std::make_shared<Log::LogClientProxy>("TagsListStorage");
        }
        logClient_->Log(std::string("unable to read tags list: ") + error.what(), Log::LogLevel::ERROR);
        return std::nullopt;
    }
    if (!bytes) {
        return std::nullopt;
    }
    TagsList tags;
    // Decoding stands outside the try, so an exception from it reaches the caller, unlike a
    // FileOperationError.
    EncryptedFileContent<TagsList>(storageKey_, *bytes).ToObject(tags);
    return tags;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
