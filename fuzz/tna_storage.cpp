// The backup directory and the tag-list file of app-tna, read from real files
// the way the application reads them at start and before every upload. The
// first byte chooses what the rest is:
//   0: the plain text of a file, stored encrypted under the storage key as a
//      backup and as the tag list; what loads must be what the text reads as,
//      and a backup that does not read is quarantined, never returned;
//   1: raw file bytes (not made with the key): no backup loads, every file
//      is quarantined, and the tag list loads empty;
//   2: a mask XORed over the stored form of a good punch: only the unaltered
//      file loads, an altered one is quarantined.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/Crypto.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/tna/TagsList.h"
#include "tarnweld/tna/TagsListStorage.h"

namespace {

using namespace Tarnweld::Applications::TNA;
namespace fs = std::filesystem;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

const std::string kStorageKey = "0123456789abcdefghijklmnopqrstuv";

// The quarantine lines are expected: they are counted, not sent anywhere.
class CountingLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string&, const Tarnweld::Log::LogLevel::ELogLevel&) override { ++lines_; }
    std::size_t lines_ = 0;
};

// One scratch tree for the whole run, removed at exit.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/tarnweld-fuzz-tna-storage-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        log_ = std::make_shared<CountingLog>();
        backups_ = std::make_unique<BackupStorage>(BackupDirectory(), kStorageKey);
        backups_->SetBackupStorageLogClient(log_);
        tags_ = std::make_unique<TagsListStorage>(root_, kStorageKey);
        tags_->SetTagsListStorageLogClient(log_);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string BackupDirectory() const { return root_ + "/backup"; }
    std::string QuarantineDirectory() const { return BackupDirectory() + "/" + BackupStorage::kQuarantineDirectory; }

    // Leaves exactly one backup file, and the tag-list file, holding bytes.
    void Store(const std::string& bytes)
    {
        std::error_code ignored;
        fs::remove_all(BackupDirectory(), ignored);
        fs::create_directories(BackupDirectory());
        Write(BackupDirectory() + "/" + BackupStorage::ContentDigest(bytes), bytes);
        Write(tags_->GetFilePath(), bytes);
    }

    std::size_t Quarantined() const
    {
        std::error_code error;
        if (!fs::is_directory(QuarantineDirectory(), error)) {
            return 0;
        }
        std::size_t count = 0;
        for (auto it = fs::directory_iterator(QuarantineDirectory()); it != fs::directory_iterator(); ++it) {
            ++count;
        }
        return count;
    }

    BackupStorage& Backups() { return *backups_; }
    TagsListStorage& Tags() { return *tags_; }

private:
    static void Write(const std::string& path, const std::string& bytes)
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
        if (!file) {
            std::abort();
        }
    }

    std::string root_;
    std::shared_ptr<CountingLog> log_;
    std::unique_ptr<BackupStorage> backups_;
    std::unique_ptr<TagsListStorage> tags_;
};

Scratch& TheScratch()
{
    static Scratch scratch;
    return scratch;
}

// What the plain text reads as when it is a backup, or nothing.
std::optional<TagPunch> ReadPunch(const std::string& plain)
{
    TagPunch punch;
    try {
        punch.Deserialize(plain);
    } catch (const TagPunchException&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    return punch;
}

void ExpectLoadsAs(const std::optional<TagPunch>& expected)
{
    Scratch& scratch = TheScratch();
    const auto backups = scratch.Backups().Load();
    if (expected) {
        Expect(backups.size() == 1 && scratch.Quarantined() == 0);
        Expect(backups[0].second.GetTimestamp() == expected->GetTimestamp());
        Expect(backups[0].second.GetTagId() == expected->GetTagId());
        Expect(fs::path(backups[0].first).parent_path() == fs::path(scratch.BackupDirectory()));
    } else {
        Expect(backups.empty() && scratch.Quarantined() == 1);
        // Once quarantined, the next pass does not see the file again.
        Expect(scratch.Backups().Load().empty() && scratch.Quarantined() == 1);
    }
}

void StorePlainText(const std::string& plain)
{
    Scratch& scratch = TheScratch();
    scratch.Store(Crypto(kStorageKey).Encrypt(plain));
    ExpectLoadsAs(ReadPunch(plain));

    TagsList expected;
    expected.Deserialize(plain);
    const std::optional<TagsList> loaded = scratch.Tags().Load();
    Expect(loaded && loaded->GetTags() == expected.GetTags());
}

void StoreRawBytes(const std::string& bytes)
{
    Scratch& scratch = TheScratch();
    scratch.Store(bytes);
    ExpectLoadsAs(std::nullopt);
    const std::optional<TagsList> loaded = scratch.Tags().Load();
    Expect(loaded && loaded->GetTags().empty());
}

void StoreAltered(const std::string& mask)
{
    static const TagPunch good(1700000000, {0x04, 0xA1, 0xB2, 0xC3});
    static const std::string stored = Crypto(kStorageKey).Encrypt(good.Serialize());
    std::string altered = stored;
    bool changed = false;
    for (std::size_t index = 0; index < mask.size() && index < altered.size(); ++index) {
        altered[index] = static_cast<char>(altered[index] ^ mask[index]);
        changed = changed || mask[index] != 0;
    }
    // A mask longer than the file appends its tail.
    if (mask.size() > altered.size()) {
        altered += mask.substr(altered.size());
        changed = true;
    }
    TheScratch().Store(altered);
    ExpectLoadsAs(changed ? std::nullopt : std::optional<TagPunch>(good));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        StorePlainText(rest);
        break;
    case 1:
        StoreRawBytes(rest);
        break;
    default:
        StoreAltered(rest);
        break;
    }
    return 0;
}
