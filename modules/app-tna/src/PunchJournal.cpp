#include "tarnweld/tna/PunchJournal.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

namespace Tarnweld {
namespace Applications {
namespace TNA {

using Level = Log::LogLevel;

constexpr std::chrono::milliseconds PunchJournal::kFirstRetry;
constexpr std::chrono::milliseconds PunchJournal::kLongestRetry;

PunchJournal::PunchJournal(std::shared_ptr<BackupStorage> storage, std::shared_ptr<Log::ILogClient> log)
    : log_(std::move(log)), storage_(std::move(storage))
{
}

void PunchJournal::SetStorage(std::shared_ptr<BackupStorage> storage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    storage_ = std::move(storage);
}

void PunchJournal::Log(const std::string& message, Log::LogLevel::ELogLevel level)
{
    if (log_) {
        log_->Log(message, level);
    }
}

// Needs mutex_ held by the caller, as it reads storage_. Having no storage counts as a failed
// write, so the punch stays in memory and is tried again.
std::optional<std::string> PunchJournal::Write(const TagPunch& punch, std::string& failure)
{
    if (!storage_) {
        failure = "Backup system not initialized!";
        return std::nullopt;
    }
    try {
        return storage_->Save(punch);
    } catch (const std::exception& error) {
        failure = std::string("Backup storage exception occured: ") + error.what();
    }
    return std::nullopt;
}

PunchJournal::SEntry PunchJournal::Add(const TagPunch& punch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SState state;
    state.entry.id = NewId();
    state.entry.punch = punch;
    std::string failure;
    if (storage_) {
        Log("Backup set for tag id: " + punch.GetTagId(), Level::DEBUG);
    }
    if (const auto path = Write(punch, failure)) {
        state.entry.path = *path;
        byPath_[*path] = state.entry.id;
    } else {
        Log(failure, Level::ERROR);
        Log("Tag " + punch.ToString() + " held in memory until it can be stored.", Level::WARN);
        // The zero time point means that no retry is planned. A plan already made is kept, so a
        // stream of new failures cannot keep pushing the retry back.
        if (nextRetry_ == std::chrono::steady_clock::time_point{}) {
            nextRetry_ = std::chrono::steady_clock::now() + retryDelay_;
        }
    }
    // Copied before the state is moved into the map. An empty path in the result tells the caller
    // that the punch is not on disk.
    const SEntry entry = state.entry;
    entries_.emplace(entry.id, std::move(state));
    return entry;
}

// Finding and marking happen under one lock, so two senders cannot get the same entry.
std::optional<PunchJournal::SEntry> PunchJournal::ClaimNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, state] : entries_) {
        if (state.state == EState::Fresh) {
            state.state = EState::Claimed;
            return state.entry;
        }
    }
    return std::nullopt;
}

bool PunchJournal::Claim(TEntryId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    // False also when another sender was faster or the entry is already Kept, and then the caller
    // must not send it.
    if (found == entries_.end() || found->second.state != EState::Fresh) {
        return false;
    }
    found->second.state = EState::Claimed;
    return true;
}

// Hands the entry over to Backlog, which returns Kept entries only. An unknown id is ignored,
// since the entry may have been removed meanwhile.
void PunchJournal::Keep(TEntryId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end()) {
        found->second.state = EState::Kept;
    }
}

void PunchJournal::Remove(TEntryId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    // A reference into the map, so the entry itself has to be erased last.
    const SEntry& entry = found->second.entry;
    if (!entry.path.empty() && storage_) {
        try {
            storage_->RemoveBackup({entry.path, entry.punch});
        } catch (const std::exception& error) {
            // Gone already (removed by hand, say): what matters is that it is
            // not sent again.
            Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
        }
        byPath_.erase(entry.path);
    }
    entries_.erase(found);
}

// Takes a refused punch out of the journal but keeps its file in a subdirectory. The entry is
// forgotten only after the move has succeeded.
void PunchJournal::Quarantine(TEntryId id)
{
    namespace fs = std::filesystem;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    const SEntry entry = found->second.entry;
    if (entry.path.empty()) {
        Log("The service refused backup item " + entry.punch.ToString() + ". It was held in memory only: dropped.",
            Level::ERROR);
        entries_.erase(found);
        return;
    }
    const fs::path file(entry.path);
    const fs::path directory = file.parent_path() / BackupStorage::kQuarantineDirectory;
    std::error_code error;
    fs::create_directories(directory, error);
    // Each step runs only if the one before it succeeded, so the file is not moved into a
    // directory whose permissions could not be set.
    if (!error) {
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    if (!error) {
        // The file keeps its name, and a quarantined file of the same name is replaced.
        fs::rename(file, directory / file.filename(), error);
    }
    if (error) {
        // Left in the backlog: better sent again than lost.
        Log("Refused backup item " + entry.punch.ToString() + " could not be quarantined: " + error.message(),
            Level::ERROR);
        return;
    }
    Log("The service refused backup item " + entry.punch.ToString() +
            ". Moved to quarantine: " + (directory / file.filename()).string(),
        Level::ERROR);
    byPath_.erase(entry.path);
    entries_.erase(found);
}

std::size_t PunchJournal::WaitingCount()
{
    std::shared_ptr<BackupStorage> storage;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        storage = storage_;
    }
    const std::vector<std::string> paths = storage ? storage->ListPaths() : std::vector<std::string>();
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = entries_.size();
    for (const std::string& path : paths) {
        if (byPath_.count(path) == 0) {
            ++count;  // a file of an earlier run, not read yet
        }
    }
    return count;
}

// Builds the list of punches to send again, oldest first, from the stored files and the entries
// held in memory. Entries that are Fresh or Claimed are left out, because they are still with
// their first sender.
std::vector<PunchJournal::SEntry> PunchJournal::Backlog()
{
    std::shared_ptr<BackupStorage> storage;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Holding a shared pointer keeps the storage alive during the load, even if SetStorage
        // replaces it meanwhile.
        storage = storage_;
    }
    std::vector<BackupStorage::TBackup> files;
    bool listed = false;
    if (storage) {
        try {
            // Unreadable files are quarantined by the storage; the directory
            // is read without the lock (a file being added is not there yet
            // under its name).
            files = storage->Load();
            listed = true;
        } catch (const std::exception& error) {
            Log(std::string("Backup storage exception occured: ") + error.what(), Level::ERROR);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SEntry> backlog;
    std::map<std::string, bool> onDisk;
    for (const auto& [path, punch] : files) {
        onDisk[path] = true;
        const auto known = byPath_.find(path);
        if (known != byPath_.end()) {
            const SState& state = entries_.at(known->second);
            // A known file is not registered twice; its entry decides by its state whether it is
            // due.
            if (state.state == EState::Kept) {
                backlog.push_back(state.entry);
            }
            continue;
        }
        // A file of an earlier run (or one that this run lost track of).
        SState state;
        state.entry = SEntry{NewId(), punch, path};
        // Kept at once, so that ClaimNext does not offer it as a new punch.
        state.state = EState::Kept;
        byPath_[path] = state.entry.id;
        backlog.push_back(state.entry);
        entries_.emplace(state.entry.id, std::move(state));
    }
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        SState& state = entry->second;
        // After a failed listing onDisk is empty, and without listed each stored Kept entry would
        // look deleted. Such entries stay in the journal but are missing from this backlog.
        const bool fileGone = listed && !state.entry.path.empty() && onDisk.count(state.entry.path) == 0;
        // A Fresh or Claimed entry may have been stored after the directory was read, so its
        // absence from the list proves nothing.
        if (fileGone && state.state == EState::Kept) {
            // Removed or quarantined behind the journal's back: not ours to send.
            byPath_.erase(state.entry.path);
            entry = entries_.erase(entry);
            continue;
        }
        if (state.state == EState::Kept && state.entry.path.empty()) {
            backlog.push_back(state.entry);
        }
        ++entry;
    }
    // Files come first in the list, then punches from memory, so the sort is needed to mix them: a
    // held punch of 10:01 goes before a stored one of 10:05. Equal timestamps keep their order.
    std::stable_sort(backlog.begin(), backlog.end(), [](const SEntry& left, const SEntry& right) {
        return left.punch.GetTimestamp() < right.punch.GetTimestamp();
    });
    return backlog;
}

// Returns how many punches are still only in memory. Before the planned time it just counts them,
// unless the caller asks for Now.
std::size_t PunchJournal::RetryWrites(ERetry when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t held = 0;
    const auto now = std::chrono::steady_clock::now();
    const bool due = when == ERetry::Now || now >= nextRetry_;
    std::string lastFailure;
    std::size_t written = 0;
    for (auto& [id, state] : entries_) {
        // Already stored, so there is nothing to write or count.
        if (!state.entry.path.empty()) {
            continue;
        }
        if (due) {
            std::string failure;
            if (const auto path = Write(state.entry.punch, failure)) {
                state.entry.path = *path;
                byPath_[*path] = id;
                ++written;
                continue;
            }
            lastFailure = failure;
        }
        ++held;
    }
    if (!due) {
        return held;
    }
    if (written > 0) {
        Log(std::to_string(written) + " punches held in memory are stored now.", Level::INFO);
    }
    if (held == 0) {
        // With nothing left in memory the next failure starts again from the shortest pause.
        retryDelay_ = kFirstRetry;
        nextRetry_ = {};
    } else {
        Log(std::to_string(held) + " punches still held in memory: " + lastFailure, Level::WARN);
        // The pause doubles after each failed pass, forced ones included, up to the limit. From
        // 1000 ms, a write failing at 0 is retried at 1000, then at 3000 and at 7000.
        retryDelay_ = std::min(retryDelay_ * 2, kLongestRetry);
        nextRetry_ = now + retryDelay_;
    }
    return held;
}

// Looks at the entries and not just at nextRetry_, which can still hold a time after the last held
// punch has been removed.
std::optional<std::chrono::steady_clock::time_point> PunchJournal::NextRetry()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, state] : entries_) {
        if (state.entry.path.empty()) {
            return nextRetry_;
        }
    }
    return std::nullopt;
}

std::size_t PunchJournal::FreshCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Claimed entries count as well: everything that has not become Kept.
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.state != EState::Kept; }));
}

std::size_t PunchJournal::HeldInMemoryCount()
{
    // Takes no lock here, because HeldInMemory locks the same mutex.
    return HeldInMemory().size();
}

// Returns copies, which stay valid when the journal changes afterwards.
std::vector<TagPunch> PunchJournal::HeldInMemory()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TagPunch> held;
    for (const auto& [id, state] : entries_) {
        if (state.entry.path.empty()) {
            held.push_back(state.entry.punch);
        }
    }
    return held;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
