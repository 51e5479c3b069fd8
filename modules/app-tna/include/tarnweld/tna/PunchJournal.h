#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/TagPunch.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// Every punch handed to the application until the service has it: the
// write-ahead store of the punch pipeline, kept in the backup directory in
// the backup's own format (one encrypted file per punch), so that the files
// of an earlier run, or of an older version, are simply the backlog.
//
// A punch is written before anything is sent and removed only when the
// service has confirmed it (or refused it for good). A punch that cannot be
// written (a full or failing disk) is held in memory instead, written again
// with back-off, and sent like any other; only a punch still held in memory
// when the process ends can be lost.
//
// An entry is either fresh (the sender's, not yet registered) or kept (the
// uploader's backlog). Fresh entries are never in the backlog, so a punch is
// not uploaded while its registration is on its way.
//
// Thread-safe: one mutex guards the index, and is held while a punch is
// written, so that the uploader never takes a file being added for one of
// its own.
class PunchJournal {
public:
    using TEntryId = std::uint64_t;

    struct SEntry {
        TEntryId id = 0;
        TagPunch punch;
        std::string path;  // its file; empty while it is held in memory only
    };

    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLongestRetry{60000};

    // Without storage (no backup path configured) every punch is held in
    // memory only.
    PunchJournal(std::shared_ptr<BackupStorage> storage, std::shared_ptr<Log::ILogClient> log);
    // Set-up, before the first punch.
    void SetStorage(std::shared_ptr<BackupStorage> storage);

    // Write-ahead: stores the punch, or holds it in memory when it cannot be
    // written; a fresh entry either way. Never throws for the disk.
    SEntry Add(const TagPunch& punch);
    // The oldest fresh entry not yet claimed, now claimed by the caller.
    std::optional<SEntry> ClaimNext();
    // Claims that one entry; false when it is not fresh or already claimed.
    bool Claim(TEntryId id);
    // A claimed entry that was not registered: it joins the backlog.
    void Keep(TEntryId id);
    // The service has the punch, or refused it: forgotten, file and all.
    void Remove(TEntryId id);
    // The service refuses the punch as malformed: its file goes to the
    // quarantine directory, out of the backlog.
    void Quarantine(TEntryId id);

    // The backlog, oldest first: every file of the directory that is not
    // fresh (read again each time, so files of an earlier run are in it),
    // and the kept entries held in memory.
    std::vector<SEntry> Backlog();

    enum class ERetry { WhenDue, Now };
    // Writes entries held in memory again when their back-off has passed
    // (at once with Now). The number still held in memory afterwards.
    std::size_t RetryWrites(ERetry when = ERetry::WhenDue);
    // When RetryWrites next has something to do; nothing when no entry is
    // held in memory.
    std::optional<std::chrono::steady_clock::time_point> NextRetry();

    std::size_t FreshCount();
    // Every punch the service has not confirmed yet: the entries of this
    // run, held in memory or not, and the files of earlier runs. Lists the
    // directory without reading the files.
    std::size_t WaitingCount();
    std::size_t HeldInMemoryCount();
    // Punches held in memory, for the last words at shutdown.
    std::vector<TagPunch> HeldInMemory();

private:
    enum class EState { Fresh, Claimed, Kept };
    struct SState {
        SEntry entry;
        EState state = EState::Fresh;
    };

    // Under mutex_.
    std::optional<std::string> Write(const TagPunch& punch, std::string& failure);
    TEntryId NewId() { return ++lastId_; }
    void Log(const std::string& message, Log::LogLevel::ELogLevel level);

    const std::shared_ptr<Log::ILogClient> log_;

    std::mutex mutex_;
    std::shared_ptr<BackupStorage> storage_;              // guarded by mutex_
    std::map<TEntryId, SState> entries_;                  // guarded by mutex_; ids grow with time
    std::map<std::string, TEntryId> byPath_;              // guarded by mutex_
    TEntryId lastId_ = 0;                                 // guarded by mutex_
    std::chrono::milliseconds retryDelay_ = kFirstRetry;  // guarded by mutex_
    std::chrono::steady_clock::time_point nextRetry_{};   // guarded by mutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
