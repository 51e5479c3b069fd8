#include "tarnweld/tna/BackupStorage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tarnweld/core/LogClientProxy.h"
#include "tarnweld/tna/Crypto.h"
#include "tarnweld/tna/FileContent.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

// Used for the storage and the quarantine directory alike: only the owner may list, enter or
// change them.
constexpr mode_t kDirectoryMode = 0700;

bool IsDirectory(const std::string& path)
{
    // With an error_code the query returns false on failure instead of throwing, so a missing path
    // simply counts as no directory.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

BackupStorage::BackupStorage(const std::string& path, const std::string& storageKey,
                             std::shared_ptr<IFileOperations> fileOperations)
    : path_(path), storageKey_(storageKey), fileOperations_(std::move(fileOperations))
{
    Crypto check(storageKey_);  // refuses a bad key now rather than at the first punch
}

// After a null pointer is set, the next LogError makes its own client again.
void BackupStorage::SetBackupStorageLogClient(std::shared_ptr<Log::ILogClient> logClient)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    logClient_ = std::move(logClient);
}

void BackupStorage::LogError(const std::string& message)
{
    std::shared_ptr<Log::ILogClient> logClient;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        if (!logClient_) {
            // Made on first use: a storage that never has to complain opens
            // no log connection.
            logClient_ = std::make_shared<Log::LogClientProxy>("BackupStorage");
        }
        // Copied under the lock and called outside it, so a slow log call does not block the
        // setter, and the client stays alive if it is replaced meanwhile.
        logClient = logClient_;
    }
    logClient->Log(message, Log::LogLevel::ERROR);
}

bool BackupStorage::CheckBackupStoragePath(const std::string& path)
{
    if (IsDirectory(path)) {
        return true;
    }
    CreateDirectories(path, kDirectoryMode);
    // Asked again, so the result tells what is there now, whatever the creation reported.
    return IsDirectory(path);
}

std::string BackupStorage::ContentDigest(const std::string& content)
{
    std::string digest;
    CryptoPP::SHA256 hash;
    // The source pushes the whole content through in its constructor. Each filter owns the one
    // attached to it, so nothing here needs a delete; hash is held by reference and must outlive
    // the source. The result is 64 upper-case hexadecimal digits.
    CryptoPP::StringSource source(
        content, true,
        new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), true)));
    return digest;
}

std::string BackupStorage::Save(const TagPunch& punch)
{
    bool present = false;
    try {
        present = CheckBackupStoragePath(path_);
    } catch (const std::exception& error) {
        throw BackupStorageException("unable to save backup to storage path: " + path_ + ": " + error.what());
    }
    if (!present) {
        throw BackupStorageException("unable to save backup to storage path: " + path_);
    }

    EncryptedFileContent<TagPunch> content(storageKey_);
    content.FromObject(punch);
    // A name of hexadecimal digits has no leading dot, so Load does not skip the finished file.
    const std::string name = ContentDigest(content.GetContent());
    try {
        WriteFileAtomically(*fileOperations_, path_, name, content.GetContent());
    } catch (const FileOperationError& error) {
        if (error.InPlace()) {
            // Whether the file survives a power loss is unknown; the caller
            // keeps the punch, so take it back rather than risk a duplicate.
            ::unlink((path_ + "/" + name).c_str());
        }
        throw BackupStorageException("unable to save backup " + path_ + "/" + name + ": " + error.what());
    }
    return path_ + "/" + name;
}

// Throws if the directory is missing or cannot be opened, but a problem with a single file only
// drops that file from the result. The order is that of readdir, which is not sorted by time.
std::vector<BackupStorage::TBackup> BackupStorage::Load()
{
    if (!CheckBackupStoragePath(path_)) {
        throw BackupStorageException("unable to load backup from storage path: " + path_);
    }

    std::vector<TBackup> backups;
    // Closes the directory on every way out, exceptions included.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path_.c_str()), ::closedir);
    if (!directory) {
        throw std::filesystem::filesystem_error("cannot open directory", path_,
                                                std::error_code(errno, std::generic_category()));
    }
    const EncryptedFileContent<TagPunch> probe(storageKey_);
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        // Dot names: ".", "..", and files that Save has not renamed into place yet.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const std::string path = path_ + "/" + name;
        struct stat status {};
        // lstat reports a link itself and not its target; with stat the link check below would
        // never match.
        if (::lstat(path.c_str(), &status) != 0) {
            continue;  // removed meanwhile
        }
        if (S_ISLNK(status.st_mode)) {
            LogError("refusing symbolic link in backup storage: " + path);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            continue;
        }

        std::optional<std::string> bytes;
        try {
            bytes = ReadRegularFile(path);
        } catch (const FileOperationError& error) {
            // The file stays in place after a failed read, so the next Load tries it again; only
            // content that cannot be decoded is moved away.
            LogError(std::string("unable to read backup: ") + error.what());
            continue;
        }
        if (!bytes) {
            continue;
        }
        TagPunch punch;
        try {
            EncryptedFileContent<TagPunch>(storageKey_, *bytes).ToObject(punch);
        } catch (const std::exception& error) {
            // TagPunchException, or the number conversion's invalid_argument
            // or out_of_range: the file can never be read, so it must not
            // block the good ones on every pass.
            Quarantine(name, error.what());
            continue;
        }
        backups.emplace_back(path, punch);
    }
    return backups;
}

std::vector<std::string> BackupStorage::ListPaths() const
{
    std::vector<std::string> paths;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path_.c_str()), ::closedir);
    if (!directory) {
        return paths;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const std::string path = path_ + "/" + name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            paths.push_back(path);
        }
    }
    return paths;
}

// Does not report failure to the caller: each failed step is logged and leaves the file where it
// was, so the next Load meets it again.
void BackupStorage::Quarantine(const std::string& name, const std::string& reason)
{
    const std::string quarantine = path_ + "/" + kQuarantineDirectory;
    const std::string from = path_ + "/" + name;
    const std::string to = quarantine + "/" + name;
    // EEXIST is expected once an earlier call has made the directory. It is also the answer when a
    // file or link has that name, which the lstat below sorts out.
    if (::mkdir(quarantine.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        LogError("unreadable backup " + name + " (" + reason + ") left in place: cannot create " + quarantine + ": " +
                 std::strerror(errno));
        return;
    }
    struct stat status {};
    if (::lstat(quarantine.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        LogError("unreadable backup " + name + " (" + reason + ") left in place: " + quarantine +
                 " is not a directory");
        return;
    }
    // rename replaces a file of the same name that is already in quarantine.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        LogError("unreadable backup " + name + " (" + reason + ") left in place: cannot move it to " + quarantine +
                 ": " + std::strerror(errno));
        return;
    }
    LogError("unreadable backup " + name + " (" + reason + ") moved to " + quarantine);
}

void BackupStorage::RemoveBackup(const TBackup& backup)
{
    const std::string& path = backup.first;
    struct stat status {};
    // Accepts regular files only. Removing the same backup twice throws the second time, as lstat
    // no longer finds the file.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw BackupStorageException("unable to remove backup data file: " + path);
    }
    if (::unlink(path.c_str()) != 0) {
        throw BackupStorageException("unable to remove backup data file: " + path + ": " + std::strerror(errno));
    }
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
