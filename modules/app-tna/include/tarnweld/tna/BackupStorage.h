#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/FileOperations.h"
#include "tarnweld/tna/TagPunch.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

class BackupStorageException : public Exception {
public:
    explicit BackupStorageException(const std::string& message) : Exception("BackupStorage", message) {}
};

// Punches that the service did not take, one encrypted file per punch in the
// backup directory, named by the SHA-256 digest of the file's bytes.
//
// No lock: Save writes under a temporary name that Load skips and renames the
// file into place whole, so Load (on another thread) sees either nothing or
// the complete file.
class BackupStorage {
public:
    using TBackup = std::pair<std::string, TagPunch>;

    // Files that cannot be read back are moved into this sub-directory.
    static constexpr const char* kQuarantineDirectory = "quarantine";

    // Throws Exception("Crypto", ...) for a key that is not 32 printable
    // characters: without a proper key nothing is stored at all.
    BackupStorage(const std::string& path, const std::string& storageKey,
                  std::shared_ptr<IFileOperations> fileOperations = std::make_shared<PosixFileOperations>());
    virtual ~BackupStorage() = default;

    // True when the path is a directory, creating it (and its parents, 0700)
    // when it is missing.
    static bool CheckBackupStoragePath(const std::string& path);

    // Stores one punch, durably, and returns its file's path, or throws
    // BackupStorageException; the caller keeps the punch then. Nothing
    // partial is left behind.
    std::string Save(const TagPunch& punch);
    // Every stored punch with its file path. A file that cannot be decrypted
    // or parsed is quarantined and logged, and the others are returned.
    std::vector<TBackup> Load();
    // The paths of the stored files, without reading them (a count for the
    // operator); empty when the directory cannot be read.
    std::vector<std::string> ListPaths() const;
    // Throws BackupStorageException when the file is not (or no longer) there.
    void RemoveBackup(const TBackup& backup);

    // 64 upper-case hexadecimal digits.
    static std::string ContentDigest(const std::string& content);

    // Where ERROR lines go; by default a log client of its own named
    // "BackupStorage", made when the first line is logged.
    void SetBackupStorageLogClient(std::shared_ptr<Log::ILogClient> logClient);
    const std::string& GetPath() const { return path_; }

private:
    void Quarantine(const std::string& name, const std::string& reason);
    void LogError(const std::string& message);

    const std::string path_;
    const std::string storageKey_;
    std::shared_ptr<IFileOperations> fileOperations_;
    std::mutex logMutex_;
    std::shared_ptr<Log::ILogClient> logClient_;  // guarded by logMutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
