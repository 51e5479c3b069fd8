// The punch journal: written before anything is sent, forgotten only when
// the service has the punch, and held in memory while the disk refuses.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "TnaTestSupport.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/PunchJournal.h"

using namespace Tarnweld::Applications::TNA;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

// A disk that refuses to create files while it is "full".
class SwitchableDisk : public PosixFileOperations {
public:
    int Open(const std::string& path, int flags, mode_t mode) override
    {
        ++opens;
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        return PosixFileOperations::Open(path, flags, mode);
    }
    std::atomic<bool> full{false};
    std::atomic<int> opens{0};
};

std::size_t CountFiles(const fs::path& directory)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

std::vector<std::uint64_t> Timestamps(const std::vector<PunchJournal::SEntry>& entries)
{
    std::vector<std::uint64_t> timestamps;
    for (const auto& entry : entries) {
        timestamps.push_back(entry.punch.GetTimestamp());
    }
    return timestamps;
}

TagPunch Punch(std::uint64_t timestamp)
{
    return TagPunch(timestamp, {0x04, 0xB1});
}

class TnaJournal : public ::testing::Test {
protected:
    fs::path Dir() const { return temp_.Path() / "backup"; }
    std::shared_ptr<BackupStorage> Storage() { return std::make_shared<BackupStorage>(Dir().string(), kKey, disk_); }

    Tarnweld::Testing::TemporaryDirectory temp_;
    std::shared_ptr<SwitchableDisk> disk_ = std::make_shared<SwitchableDisk>();
    std::shared_ptr<TnaTest::RecordingLog> log_ = std::make_shared<TnaTest::RecordingLog>();
};

TEST_F(TnaJournal, PunchIsOnDiskFromAddUntilRemove)
{
    PunchJournal journal(Storage(), log_);
    const auto entry = journal.Add(Punch(10));
    EXPECT_FALSE(entry.path.empty());
    EXPECT_TRUE(fs::is_regular_file(entry.path));
    // The file is the backup's own format: another storage reads it back.
    const auto stored = BackupStorage(Dir().string(), kKey).Load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second.ToString(), Punch(10).ToString());

    // A fresh punch is the sender's: never in the backlog.
    EXPECT_TRUE(journal.Backlog().empty());
    ASSERT_TRUE(journal.ClaimNext().has_value());
    EXPECT_TRUE(journal.Backlog().empty());
    journal.Keep(entry.id);
    EXPECT_EQ(Timestamps(journal.Backlog()), std::vector<std::uint64_t>{10});
    journal.Remove(entry.id);
    EXPECT_EQ(CountFiles(Dir()), 0u);
    EXPECT_TRUE(journal.Backlog().empty());
}

TEST_F(TnaJournal, FreshPunchesAreClaimedOnceOldestFirst)
{
    PunchJournal journal(Storage(), log_);
    const auto first = journal.Add(Punch(1));
    const auto second = journal.Add(Punch(2));
    EXPECT_TRUE(journal.Claim(second.id));
    EXPECT_FALSE(journal.Claim(second.id));
    const auto next = journal.ClaimNext();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, first.id);
    EXPECT_FALSE(journal.ClaimNext().has_value());
    EXPECT_EQ(journal.FreshCount(), 2u);
}

// Files of an earlier run (or of the older backup) are simply the backlog,
// oldest first; an unreadable one is quarantined and the rest goes on.
TEST_F(TnaJournal, FilesOfAnEarlierRunAreTheBacklog)
{
    {
        BackupStorage earlier(Dir().string(), kKey);
        earlier.Save(Punch(30));
        earlier.Save(Punch(10));
        earlier.Save(Punch(20));
    }
    std::ofstream(Dir() / "ABCDEF", std::ios::binary) << "not a backup";
    PunchJournal journal(Storage(), log_);
    const auto fresh = journal.Add(Punch(5));
    // What the operator sees waiting counts the files before they are read
    // (the unreadable one too, until a pass takes it out).
    EXPECT_EQ(journal.WaitingCount(), 5u);
    const auto backlog = journal.Backlog();
    EXPECT_EQ(Timestamps(backlog), (std::vector<std::uint64_t>{10, 20, 30}));
    EXPECT_TRUE(fs::exists(Dir() / BackupStorage::kQuarantineDirectory / "ABCDEF"));
    EXPECT_EQ(journal.WaitingCount(), 4u);
    // Removing what was uploaded leaves the fresh punch alone.
    for (const auto& entry : backlog) {
        journal.Remove(entry.id);
    }
    EXPECT_EQ(journal.WaitingCount(), 1u);
    EXPECT_EQ(CountFiles(Dir()), 1u);
    EXPECT_TRUE(fs::exists(fresh.path));
}

TEST_F(TnaJournal, RefusedDiskHoldsThePunchInMemoryUntilItCanBeWritten)
{
    disk_->full = true;
    PunchJournal journal(Storage(), log_);
    const auto entry = journal.Add(Punch(40));
    EXPECT_TRUE(entry.path.empty());
    EXPECT_EQ(journal.HeldInMemoryCount(), 1u);
    EXPECT_EQ(journal.WaitingCount(), 1u);
    EXPECT_FALSE(log_->Errors().empty());
    // Kept, it is in the backlog from memory: it can still be uploaded.
    ASSERT_TRUE(journal.Claim(entry.id));
    journal.Keep(entry.id);
    EXPECT_EQ(Timestamps(journal.Backlog()), std::vector<std::uint64_t>{40});

    // Retries wait their back-off; a forced one does not.
    ASSERT_TRUE(journal.NextRetry().has_value());
    const int opens = disk_->opens;
    EXPECT_EQ(journal.RetryWrites(), 1u);
    EXPECT_EQ(disk_->opens, opens);
    EXPECT_EQ(journal.RetryWrites(PunchJournal::ERetry::Now), 1u);
    EXPECT_GT(disk_->opens, opens);
    // Each failed retry doubles the wait.
    const auto first = *journal.NextRetry() - std::chrono::steady_clock::now();
    EXPECT_EQ(journal.RetryWrites(PunchJournal::ERetry::Now), 1u);
    const auto second = *journal.NextRetry() - std::chrono::steady_clock::now();
    EXPECT_GT(second, first + std::chrono::milliseconds(500));

    disk_->full = false;
    EXPECT_EQ(journal.RetryWrites(PunchJournal::ERetry::Now), 0u);
    EXPECT_FALSE(journal.NextRetry().has_value());
    EXPECT_EQ(CountFiles(Dir()), 1u);
    const auto backlog = journal.Backlog();
    ASSERT_EQ(backlog.size(), 1u);
    EXPECT_FALSE(backlog[0].path.empty());
}

TEST_F(TnaJournal, QuarantineTakesTheFileOutOfTheBacklog)
{
    PunchJournal journal(Storage(), log_);
    const auto entry = journal.Add(Punch(50));
    journal.Claim(entry.id);
    journal.Keep(entry.id);
    journal.Quarantine(entry.id);
    EXPECT_TRUE(journal.Backlog().empty());
    EXPECT_EQ(CountFiles(Dir() / BackupStorage::kQuarantineDirectory), 1u);
}

}  // namespace
