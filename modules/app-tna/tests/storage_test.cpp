/*
 * Exercises the encrypted storage code against a real file system in a temporary directory: key
 * checks, the key file reader, the file helper, digests, and the stores for single punches and for
 * the tag list. Most storage tests run on a fixture whose factory builds a store over one shared
 * directory and one recording log, so a test can write through one store and check through
 * another. Faults enter through the file operations object handed to a store: one subclass makes a
 * chosen system call fail, another slows writes down. Full disks and killed writers need a process
 * of their own, so those tests fork and judge the child by its exit status or by the files it
 * leaves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "TnaTestSupport.h"
#include "tarnweld/tna/BackupStorage.h"
#include "tarnweld/tna/Crypto.h"
#include "tarnweld/tna/FileContent.h"
#include "tarnweld/tna/FileSystem.h"
#include "tarnweld/tna/StorageKey.h"
#include "tarnweld/tna/TagsListStorage.h"

using namespace Tarnweld::Applications::TNA;
namespace fs = std::filesystem;

namespace {

// Both keys are 32 printable characters, so both pass the key check. A failure under the other key
// therefore comes from decryption and not from a refused key.
const std::string kKey = "0123456789abcdefghijklmnopqrstuv";
const std::string kOtherKey = "vutsrqponmlkjihgfedcba9876543210";

// Sets the mode with an explicit chmod after writing, so the umask has no say in it: under umask
// 077 the stream creates the file as 0600, and a requested 0640 still comes out as 0640. A
// read-only mode such as 0400 works because the content is already there.
void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0600)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Lists dot files too, so a temporary file left behind shows up in the comparisons. Returning a
// set makes them independent of directory order. Throws when the directory does not exist.
std::set<std::string> Names(const fs::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type bits: 0100600 becomes 0600. If lstat fails, the zeroed struct yields 0, which
// matches none of the expected modes.
mode_t Mode(const fs::path& path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Lower case is refused, and so is a temporary
// name, because of its leading dot.
bool IsDigestName(const std::string& name)
{
    return name.size() == 64 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Lets a test plant a file that decrypts properly but holds whatever text the test wants,
// malformed text included.
std::string Encrypted(const std::string& key, const std::string& plain)
{
    return Crypto(key).Encrypt(plain);
}

// Real system calls, with one step made to fail on demand.
class FailingFileOperations : public PosixFileOperations {
public:
    // Create and DirectoryOpen are both failures of Open, as Fsync and DirectorySync are both
    // failures of Fsync; the overrides tell the data file from its directory. None lets each call
    // through.
    enum class EStep { None, Create, Write, PartialWrite, Fsync, Close, Rename, DirectoryOpen, DirectorySync };

    explicit FailingFileOperations(EStep step, int error = EIO) : step_(step), error_(error) {}

    int Open(const std::string& path, int flags, mode_t mode) override
    {
        // The O_DIRECTORY flag is what separates opening the directory for syncing from opening
        // the data file.
        const bool directory = (flags & O_DIRECTORY) != 0;
        if ((step_ == EStep::Create && !directory) || (step_ == EStep::DirectoryOpen && directory)) {
            return Fail();
        }
        const int fd = PosixFileOperations::Open(path, flags, mode);
        if (directory) {
            // Remembered so that Fsync and Close, which see just a descriptor, can recognise the
            // directory. The number is kept after Close; the tests build a new object for each
            // failing save.
            directoryFd_ = fd;
        }
        return fd;
    }
    ssize_t Write(int fd, const void* data, size_t size) override
    {
        if (step_ == EStep::Write) {
            return Fail();
        }
        // The first call really writes half the data and returns a short count, and the next call
        // fails. With 100 bytes, 50 reach the disk, written_ becomes 50, and the retry for the
        // rest gets the error. This catches a caller that takes a short write for a complete one,
        // or that leaves the half file behind.
        if (step_ == EStep::PartialWrite) {
            // The disk fills up half way through the file.
            if (written_ > 0) {
                return Fail();
            }
            const size_t half = size / 2;
            written_ += half;
            return PosixFileOperations::Write(fd, data, half);
        }
        return PosixFileOperations::Write(fd, data, size);
    }
    int Fsync(int fd) override
    {
        const bool directory = fd == directoryFd_;
        if ((step_ == EStep::Fsync && !directory) || (step_ == EStep::DirectorySync && directory)) {
            return Fail();
        }
        return PosixFileOperations::Fsync(fd);
    }
    int Close(int fd) override
    {
        // The descriptor is really closed before the failure is reported, so the injected error
        // leaks nothing. Fail must come last, because it sets the errno that the caller reads.
        const int result = PosixFileOperations::Close(fd);
        if (step_ == EStep::Close && fd != directoryFd_) {
            return Fail();
        }
        return result;
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        if (step_ == EStep::Rename) {
            return Fail();
        }
        return PosixFileOperations::Rename(from, to);
    }

private:
    // Follows the convention of the system calls, -1 with the reason in errno, so the code under
    // test cannot tell an injected failure from a real one.
    int Fail()
    {
        errno = error_;
        return -1;
    }

    const EStep step_;
    const int error_;
    // Stays 0 until the half write of PartialWrite has happened; after that it marks the disk as
    // full.
    size_t written_ = 0;
    // No open descriptor is negative, so until a directory has been opened each descriptor counts
    // as a data file.
    int directoryFd_ = -1;
};

using EStep = FailingFileOperations::EStep;

// A slow disk: a few bytes per write, with a pause after each, so that a
// reader or a kill lands in the middle of a file being written.
class SlowFileOperations : public PosixFileOperations {
public:
    // Passes on at most 8 bytes per call and returns the short count, so the caller has to loop. A
    // 64 byte file takes 8 calls of at least 500 microseconds each, leaving it incomplete for 4
    // milliseconds or more.
    ssize_t Write(int fd, const void* data, size_t size) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return PosixFileOperations::Write(fd, data, size < 8 ? size : 8);
    }
};

// GoogleTest builds a new fixture for each test, so directory and log start out empty. Each store
// made here reports to the same log_, which is why a test can check the errors of several stores
// in one place.
class TnaStorage : public ::testing::Test {
protected:
    std::shared_ptr<TnaTest::RecordingLog> log_ = std::make_shared<TnaTest::RecordingLog>();
    Tarnweld::Testing::TemporaryDirectory temp_;
    // Initialised from temp_, which must stay declared above it. The directory itself is not
    // created here, so tests also cover the stores creating it.
    fs::path dir_ = temp_.Path() / "backup";

    // Reads dir_ at the time of the call, so a test that wants another directory must change dir_
    // first. Calling it again gives an independent store over the same files, with no state
    // carried over in memory.
    std::unique_ptr<BackupStorage> MakeStorage(
        std::shared_ptr<IFileOperations> operations = std::make_shared<PosixFileOperations>(),
        const std::string& key = kKey)
    {
        auto storage = std::make_unique<BackupStorage>(dir_.string(), key, std::move(operations));
        storage->SetBackupStorageLogClient(log_);
        return storage;
    }
};

// The accepted range runs from the space to the tilde, and both ends are tested. The last four
// refused keys have the right length, 31 letters plus one character, so the character alone is the
// reason; the NUL counts as a real character here because it is appended as a char.
TEST(TnaStorageCrypto, KeyMustBe32PrintableCharacters)
{
    const struct {
        std::string key;
        bool valid;
    } cases[] = {
        {kKey, true},
        {std::string(32, ' '), true},
        {std::string(32, '~'), true},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {"", false},
        {std::string(31, 'a') + '\n', false},
        {std::string(31, 'a') + '\x7f', false},
        {std::string(31, 'a') + '\0', false},
        {std::string(31, 'a') + '\xc3', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        EXPECT_EQ(Crypto::IsValidKey(c.key), c.valid);
        if (c.valid) {
            EXPECT_NO_THROW(Crypto{c.key});
        } else {
            // An empty string is found at position 0 of any text, so for the empty key the search
            // uses a character that the message is not expected to contain.
            try {
                Crypto crypto(c.key);
                ADD_FAILURE() << "accepted";
            } catch (const Tarnweld::Exception& error) {
                // The refusal never shows the key.
                EXPECT_EQ(std::string(error.what()).find(c.key.empty() ? std::string("\x01") : c.key),
                          std::string::npos);
            }
            // Both stores must refuse the key while being constructed, before there is an object
            // that could write anything.
            EXPECT_THROW(BackupStorage("/nonexistent", c.key), Tarnweld::Exception);
            EXPECT_THROW(TagsListStorage("/nonexistent", c.key), Tarnweld::Exception);
        }
    }
}

TEST(TnaStorageCrypto, EncryptedContentReadsBackOnlyUnderItsKey)
{
    EncryptedFileContent<TagPunch> content(kKey);
    content.FromObject(TagPunch(1700000000, {0x04, 0xA1, 0xB2}));
    EXPECT_EQ(content.GetContent().find("TNA_TP"), std::string::npos);
    EXPECT_EQ(Crypto(kKey).Decrypt(content.GetContent()), "TNA_TP;1700000000;04A1B2");

    TagPunch punch;
    // A second object gets just the key and the bytes, which shows that reading back depends on
    // nothing held by the object that encrypted them.
    EncryptedFileContent<TagPunch>(kKey, content.GetContent()).ToObject(punch);
    EXPECT_EQ(punch.Serialize(), "TNA_TP;1700000000;04A1B2");

    // The wrong key surfaces as the exception of the punch type, so callers of ToObject see the
    // same error type here as the domain class uses.
    EXPECT_THROW(EncryptedFileContent<TagPunch>(kOtherKey, content.GetContent()).ToObject(punch), TagPunchException);

    EncryptedFileContent<TagsList> list(kKey);
    list.FromObject(TagsList({"A", "B"}));
    TagsList tags;
    EncryptedFileContent<TagsList>(kKey, list.GetContent()).ToObject(tags);
    EXPECT_EQ(tags.GetTags(), (std::vector<std::string>{"A", "B"}));
}

// One trailing line break, LF or CR LF, is stripped before the length check; a second one counts
// as content and makes the key too long. Any permission for group or others in the table leads to
// refusal, even with a valid key.
TEST(TnaStorageKeyFile, OnlyAPrivateFileWith32CharactersIsAccepted)
{
    Tarnweld::Testing::TemporaryDirectory temp;
    const fs::path target = temp.Path() / "target.key";
    WriteFile(target, kKey);
    const struct {
        const char* label;
        std::string content;
        mode_t mode;
        bool link;
        bool accepted;
    } cases[] = {
        {"plain", kKey, 0600, false, true},
        {"with line break", kKey + "\n", 0400, false, true},
        {"with CR LF", kKey + "\r\n", 0600, false, true},
        {"two line breaks", kKey + "\n\n", 0600, false, false},
        {"short", kKey.substr(1), 0600, false, false},
        {"long", kKey + "x", 0600, false, false},
        {"empty", "", 0600, false, false},
        {"group readable", kKey, 0640, false, false},
        {"world readable", kKey, 0604, false, false},
        {"symbolic link", "", 0600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = temp.Path() / (std::string(c.label) + ".key");
        // The target is itself an acceptable key file, so the refusal can only be due to the link.
        if (c.link) {
            fs::create_symlink(target, path);
        } else {
            WriteFile(path, c.content, c.mode);
        }
        if (c.accepted) {
            EXPECT_EQ(ReadStorageKey(path.string()), kKey);
        } else {
            try {
                ReadStorageKey(path.string());
                ADD_FAILURE() << "accepted";
            } catch (const StorageKeyException& error) {
                // The message has to name the file, so that an operator can find it, but must not
                // contain even the first 8 characters of the key.
                EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
                EXPECT_EQ(std::string(error.what()).find(kKey.substr(0, 8)), std::string::npos);
            }
        }
    }
    // A missing file, an empty path and a directory must end in the same exception type as a bad
    // key, so callers need one handler.
    EXPECT_THROW(ReadStorageKey((temp.Path() / "missing.key").string()), StorageKeyException);
    EXPECT_THROW(ReadStorageKey(""), StorageKeyException);
    EXPECT_THROW(ReadStorageKey(temp.Path().string()), StorageKeyException);
}

// Open accepts regular files alone, while Find reports whatever entry carries the name, links and
// directories included. A path that Find confirms may therefore still give no file from Open.
TEST(TnaStorageFileSystem, OpenFindRemove)
{
    Tarnweld::Testing::TemporaryDirectory temp;
    const fs::path file = temp.Path() / "file";
    const fs::path link = temp.Path() / "link";
    const fs::path sub = temp.Path() / "sub";
    WriteFile(file, "x");
    fs::create_symlink(file, link);
    fs::create_directory(sub);
    FileSystem files;

    EXPECT_TRUE(files.Open(file.string()).has_value());
    EXPECT_EQ(files.Open(file.string())->GetPath(), file.string());
    EXPECT_FALSE(files.Open(link.string()).has_value());
    EXPECT_FALSE(files.Open(sub.string()).has_value());
    EXPECT_FALSE(files.Open((temp.Path() / "none").string()).has_value());

    EXPECT_TRUE(files.Find(file.string()));
    EXPECT_TRUE(files.Find(link.string()));
    EXPECT_TRUE(files.Find(sub.string()));
    EXPECT_FALSE(files.Find((temp.Path() / "none").string()));

    // Remove ignores links and directories without throwing. The link is checked through
    // symlink_status, since a plain exists would follow it and answer for the target.
    files.Remove(File(link.string()));
    files.Remove(File(sub.string()));
    EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(sub));
    EXPECT_TRUE(fs::exists(file));
    files.Remove(File(file.string()));
    EXPECT_FALSE(fs::exists(file));
}

// Backup file names are compared with this digest, so the letter case matters as much as the
// value: on a case-sensitive file system a lower case digest would be another file.
TEST(TnaStorageDigest, UpperCaseSha256)
{
    EXPECT_EQ(BackupStorage::ContentDigest("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(BackupStorage::ContentDigest(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST_F(TnaStorage, SaveAndLoadRoundTrip)
{
    // Missing directory, with a missing parent: created, owner only.
    dir_ = dir_ / "nested";
    // Has to come after the change to dir_, because the store receives the path when it is made.
    auto storage = MakeStorage();
    const TagPunch first(1700000000, {0x04, 0xA1, 0xB2});
    const TagPunch second(1700000001, {0x0A, 0x0B, 0x0C, 0x0D});
    storage->Save(first);
    storage->Save(second);
    EXPECT_EQ(Mode(dir_), 0700u);
    EXPECT_EQ(Mode(dir_.parent_path()), 0700u);

    const auto names = Names(dir_);
    ASSERT_EQ(names.size(), 2u);
    std::set<std::string> plain;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(IsDigestName(name));
        const std::string bytes = ReadFile(dir_ / name);
        // The name is the digest of the encrypted bytes, not of the punch text, so a file can be
        // checked against its name without the key.
        EXPECT_EQ(BackupStorage::ContentDigest(bytes), name);
        EXPECT_EQ(Mode(dir_ / name), 0600u);
        plain.insert(Crypto(kKey).Decrypt(bytes));
    }
    EXPECT_EQ(plain, (std::set<std::string>{"TNA_TP;1700000000;04A1B2", "TNA_TP;1700000001;0A0B0C0D"}));

    auto loaded = storage->Load();
    ASSERT_EQ(loaded.size(), 2u);
    // Load promises no order here, so both sides are compared as sets.
    std::set<std::string> texts;
    for (const auto& backup : loaded) {
        EXPECT_EQ(fs::path(backup.first).parent_path(), dir_);
        texts.insert(backup.second.Serialize());
    }
    EXPECT_EQ(texts, plain);

    storage->RemoveBackup(loaded[0]);
    EXPECT_EQ(storage->Load().size(), 1u);
    // The first removal has already deleted the file. Removing the same backup again must throw
    // and name the path, not pass as if it had worked.
    try {
        storage->RemoveBackup(loaded[0]);
        ADD_FAILURE() << "removed twice";
    } catch (const BackupStorageException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[ EXCEPTION ] BackupStorage: unable to remove backup data file: " + loaded[0].first);
    }
    EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(TnaStorage, LoadSkipsDirectoriesAndUnfinishedFiles)
{
    auto storage = MakeStorage();
    EXPECT_TRUE(storage->Load().empty());  // creates the directory
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_TRUE(storage->Load().empty());

    storage->Save(TagPunch(5, {0x01}));
    fs::create_directory(dir_ / "sub");
    // This file would decrypt to a valid punch, so its absence from the result proves that Load
    // does not descend into sub-directories.
    WriteFile(dir_ / "sub" / "inner", Encrypted(kKey, "TNA_TP;6;02"));
    // A Save still in progress: its bytes are not all there yet.
    WriteFile(dir_ / ".ABCDEF.tmp", Encrypted(kKey, "TNA_TP;7;03").substr(0, 10));

    const auto loaded = storage->Load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].second.Serialize(), "TNA_TP;5;01");
    EXPECT_TRUE(fs::exists(dir_ / ".ABCDEF.tmp"));
    EXPECT_TRUE(log_->Errors().empty());

    // A path that cannot become a directory.
    WriteFile(temp_.Path() / "plainfile", "x");
    // The path exists as a regular file, so no directory can be made there. Save must report this
    // as its own exception type; for Load the test accepts any standard exception.
    BackupStorage blocked((temp_.Path() / "plainfile").string(), kKey);
    blocked.SetBackupStorageLogClient(log_);
    EXPECT_THROW(blocked.Load(), std::exception);
    EXPECT_THROW(blocked.Save(TagPunch(1, {1})), BackupStorageException);
}

// Each bad file fails at a different stage: some do not decrypt, others decrypt to text with a
// wrong prefix, a missing field or a bad number. The twenty nines of hugenumber exceed
// 18446744073709551615, the largest 64-bit value, and so test overflow. One bad file must not keep
// the two good punches from loading.
TEST_F(TnaStorage, UnreadableFilesAreQuarantinedAndTheRestLoads)
{
    auto storage = MakeStorage();
    storage->Save(TagPunch(100, {0x01}));
    storage->Save(TagPunch(200, {0x02}));
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"garbage", "not encrypted at all"},
        {"empty", ""},
        {"otherkey", Encrypted(kOtherKey, "TNA_TP;300;03")},
        {"badprefix", Encrypted(kKey, "TNA_XX;300;03")},
        {"badcount", Encrypted(kKey, "TNA_TP;300")},
        {"badnumber", Encrypted(kKey, "TNA_TP;abc;03")},
        {"hugenumber", Encrypted(kKey, "TNA_TP;99999999999999999999;03")},
        {"truncated", Encrypted(kKey, "TNA_TP;300;03").substr(0, 20)},
    };
    for (const auto& file : bad) {
        WriteFile(dir_ / file.name, file.bytes);
    }

    auto loaded = storage->Load();
    std::set<std::string> texts;
    for (const auto& backup : loaded) {
        texts.insert(backup.second.Serialize());
    }
    EXPECT_EQ(texts, (std::set<std::string>{"TNA_TP;100;01", "TNA_TP;200;02"}));

    const fs::path quarantine = dir_ / BackupStorage::kQuarantineDirectory;
    EXPECT_EQ(Mode(quarantine), 0700u);
    const auto errors = log_->Errors();
    for (const auto& file : bad) {
        SCOPED_TRACE(file.name);
        EXPECT_FALSE(fs::exists(dir_ / file.name));
        // Quarantine moves the file under its old name with its bytes unchanged, so it can still
        // be examined later.
        EXPECT_EQ(ReadFile(quarantine / file.name), file.bytes);
        bool named = false;
        for (const auto& error : errors) {
            // The spaces on both sides make the name match as a whole word and not as part of a
            // longer one.
            named = named || error.find(std::string(" ") + file.name + " ") != std::string::npos;
        }
        EXPECT_TRUE(named);
    }
    // Exactly one error per bad file, 8 here, and none of them may contain the key.
    EXPECT_EQ(errors.size(), std::size(bad));
    for (const auto& error : errors) {
        EXPECT_EQ(error.find(kKey), std::string::npos);
    }
    // The next pass is clean.
    EXPECT_EQ(storage->Load().size(), 2u);
    // The log keeps earlier entries, so an unchanged count means the second pass reported nothing
    // new: the quarantine directory is not scanned again.
    EXPECT_EQ(log_->Errors().size(), std::size(bad));
}

TEST_F(TnaStorage, PlantedSymbolicLinksAreNeverFollowed)
{
    auto storage = MakeStorage();
    storage->Save(TagPunch(1, {0x01}));
    const std::string name = *Names(dir_).begin();
    const fs::path outside = temp_.Path() / "outside";
    // Valid content under the right key, so following the link would produce a second punch and
    // the size check below would catch it.
    WriteFile(outside, Encrypted(kKey, "TNA_TP;9;09"));

    // A link in place of a backup: neither loaded nor quarantined nor removed.
    fs::create_symlink(outside, dir_ / "link");
    const auto loaded = storage->Load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].second.Serialize(), "TNA_TP;1;01");
    ASSERT_EQ(log_->Errors().size(), 1u);
    EXPECT_NE(log_->Errors()[0].find("symbolic link"), std::string::npos);
    EXPECT_THROW(storage->RemoveBackup({(dir_ / "link").string(), TagPunch()}), BackupStorageException);
    EXPECT_TRUE(fs::exists(outside));

    // A link planted where the next Save writes its temporary file.
    storage->RemoveBackup(loaded[0]);
    const auto before = ReadFile(outside);
    // WriteFileAtomically writes under this temporary name first. If it opened the path through
    // the link, it would overwrite the file outside the directory.
    fs::create_symlink(outside, dir_ / TemporaryName(name));
    // Only reachable with the same bytes; check the refusal of the helper directly.
    PosixFileOperations posix;
    EXPECT_THROW(WriteFileAtomically(posix, dir_.string(), name, "new"), FileOperationError);
    // Here the link sits at the final name and not at the temporary one; this must be refused as
    // well.
    fs::create_symlink(outside, dir_ / "target");
    EXPECT_THROW(WriteFileAtomically(posix, dir_.string(), "target", "new"), FileOperationError);
    EXPECT_EQ(ReadFile(outside), before);
    // The refusal must also leave the planted link alone, not delete it during cleanup.
    EXPECT_TRUE(fs::is_symlink(dir_ / TemporaryName(name)));
}

// Runs one save per failing step, each with an empty directory and a new store. The exception must
// begin with the path of the backup and carry the system's text for the injected errno.
TEST_F(TnaStorage, FailedSaveThrowsAndLeavesNothing)
{
    const struct {
        EStep step;
        int error;
        const char* reason;
    } cases[] = {
        {EStep::Create, EACCES, "Permission denied"},
        {EStep::Write, ENOSPC, "No space left on device"},
        {EStep::PartialWrite, ENOSPC, "No space left on device"},
        {EStep::Fsync, EIO, "Input/output error"},
        {EStep::Close, EIO, "Input/output error"},
        {EStep::Rename, EIO, "Input/output error"},
        {EStep::DirectoryOpen, EMFILE, "Too many open files"},
        {EStep::DirectorySync, EIO, "Input/output error"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + std::string(" at step ") + std::to_string(index++));
        fs::remove_all(dir_);
        auto storage = MakeStorage(std::make_shared<FailingFileOperations>(c.step, c.error));
        try {
            storage->Save(TagPunch(1700000000, {0x04}));
            ADD_FAILURE() << "no exception";
        } catch (const BackupStorageException& error) {
            const std::string what = error.what();
            // Calling rfind with position 0 tests for a prefix: it can match only at the very
            // start.
            EXPECT_EQ(what.rfind("[ EXCEPTION ] BackupStorage: unable to save backup " + dir_.string() + "/", 0), 0u)
                << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        // Covers the final name as well as the temporary one. Names throws on a missing directory,
        // so the directory itself must still exist after the failure.
        EXPECT_TRUE(Names(dir_).empty());
        EXPECT_TRUE(MakeStorage()->Load().empty());
    }
}

// A real full disk: a small tmpfs over the backup directory, in a mount
// namespace of a child process of its own. Skipped where mounting is not
// allowed.
TEST_F(TnaStorage, FullDiskSaveThrowsAndLeavesNothing)
{
    // The mount in the child needs an existing directory to mount on, so the store cannot be left
    // to create it.
    fs::create_directories(dir_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making the whole tree private keeps the tmpfs from spreading to the parent's mounts, and
        // it vanishes with the child. The child leaves through _exit, so it does not run the
        // fixture's destructors on the directory the parent still uses.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
            ::_exit(77);
        }
        // Fill the disk from a sub-directory, which Load does not look into.
        ::mkdir((dir_ / "fill").c_str(), 0700);
        const int fill = ::open((dir_ / "fill" / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(512, 'x');
        // Ends when no further block fits: with 4 KiB pages, 16 KiB hold at most 32 blocks of 512
        // bytes.
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        // Read before close, which may change errno.
        const bool full = errno == ENOSPC;
        ::close(fill);
        if (!full) {
            ::_exit(2);
        }
        BackupStorage storage(dir_.string(), kKey);
        try {
            storage.Save(TagPunch(1700000000, {0x04, 0xA1, 0xB2}));
            ::_exit(3);
        } catch (const BackupStorageException& error) {
            if (std::string(error.what()).find("No space left on device") == std::string::npos) {
                ::_exit(4);
            }
        }
        // The filler's own directory must be the one entry left; a partial temporary file would
        // show up beside it.
        if (Names(dir_) != std::set<std::string>{"fill"}) {
            ::_exit(5);
        }
        // Room again: the punch goes in whole.
        ::unlink((dir_ / "fill" / "filler").c_str());
        storage.Save(TagPunch(1700000000, {0x04, 0xA1, 0xB2}));
        const auto loaded = storage.Load();
        ::_exit(loaded.size() == 1 && loaded[0].second.Serialize() == "TNA_TP;1700000000;04A1B2" ? 0 : 6);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status is the child's way of reporting, so a crash must be told apart from a
    // numbered failure first.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no permission to mount a tmpfs in a private mount namespace";
    }
    // 2: the disk did not fill; 3: Save did not throw; 4: the reason is not
    // named; 5: something was left behind; 6: the later Save did not load.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TnaStorage, KilledSaveLeavesNoTornFile)
{
    // The fixed seed repeats the same sequence of delays in each run, though scheduling still
    // shifts where the kill lands.
    std::mt19937 random(12345);
    // The rounds share one directory, so unfinished files from killed writers are still lying
    // there when the next writer starts and when the final Load runs.
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            BackupStorage storage(dir_.string(), kKey, std::make_shared<SlowFileOperations>());
            for (std::uint64_t stamp = 1;; ++stamp) {
                try {
                    storage.Save(TagPunch(stamp, {0xAA, 0x55}));
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        // Once the writer has finished a file of this round, kill it at a
        // random moment of the next ones.
        const auto finished = [&] {
            std::size_t count = 0;
            // In the first round the directory may not exist yet. With an error code the iterator
            // is then simply at its end and the count is 0, where the other overload would throw.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(dir_, error)) {
                // Temporary names start with a dot and are not counted, so the count rises when a
                // file gets its final name.
                count += entry.path().filename().string()[0] != '.' ? 1 : 0;
            }
            return count;
        };
        const std::size_t before = finished();
        EXPECT_TRUE(TnaTest::WaitFor([&] { return finished() > before; }));
        // Waits 0 to 9999 microseconds. Each write of up to 8 bytes takes at least 500, so the
        // kill can hit any stage of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // SIGKILL cannot be caught, so the child had no chance to clean up. A normal exit means
        // Save threw, and the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    }
    auto storage = MakeStorage();
    const auto loaded = storage->Load();
    EXPECT_FALSE(loaded.empty());
    for (const auto& backup : loaded) {
        EXPECT_TRUE(IsDigestName(fs::path(backup.first).filename().string()));
        // A torn file under a final name would no longer match its digest, so this check does not
        // depend on the punch being parsed.
        EXPECT_EQ(BackupStorage::ContentDigest(ReadFile(backup.first)), fs::path(backup.first).filename().string());
        EXPECT_TRUE(backup.second.IsValid());
    }
    EXPECT_TRUE(log_->Errors().empty());
    EXPECT_FALSE(fs::exists(dir_ / BackupStorage::kQuarantineDirectory));
}

TEST_F(TnaStorage, LoadWhileSavingSeesOnlyWholeFiles)
{
    // Two separate stores share nothing but the directory and the log, as a writer and a reader in
    // different parts of a program would.
    auto writer = MakeStorage(std::make_shared<SlowFileOperations>());
    auto reader = MakeStorage();
    std::atomic<bool> done{false};
    std::thread saving([&] {
        for (std::uint64_t stamp = 1; stamp <= 40; ++stamp) {
            writer->Save(TagPunch(stamp, {0x01, 0x02}));
        }
        done = true;
    });
    std::size_t last = 0;
    while (!done) {
        const auto loaded = reader->Load();
        // Nothing is removed during the test, so a count below the previous one would mean that
        // Load had missed or quarantined a finished file.
        EXPECT_GE(loaded.size(), last);
        last = loaded.size();
    }
    // After the join all 40 saves are complete, so the final count is exact; inside the loop it
    // depends on timing.
    saving.join();
    EXPECT_EQ(reader->Load().size(), 40u);
    EXPECT_TRUE(log_->Errors().empty());
}

// Reuses the directory and log of the punch tests, but for the store that keeps its whole list in
// a single file.
class TnaTagsListFiles : public TnaStorage {
protected:
    TagsListStorage MakeList(std::shared_ptr<IFileOperations> operations = std::make_shared<PosixFileOperations>())
    {
        TagsListStorage storage(dir_.string(), kKey, std::move(operations));
        storage.SetTagsListStorageLogClient(log_);
        return storage;
    }
};

TEST_F(TnaTagsListFiles, SaveReplacesAndLoadReadsBack)
{
    auto storage = MakeList();
    // With no file yet, Load returns an empty optional and does not throw.
    EXPECT_FALSE(storage.Load().has_value());
    storage.Save(TagsList({"04A1B2", "0A0B0C0D"}));
    EXPECT_EQ(storage.GetFilePath(), dir_.string() + "/tags_list.dat");
    EXPECT_EQ(Mode(dir_), 0700u);
    EXPECT_EQ(Mode(storage.GetFilePath()), 0600u);
    // Each tag is followed by a semicolon, the last one included.
    EXPECT_EQ(Crypto(kKey).Decrypt(ReadFile(storage.GetFilePath())), "04A1B2;0A0B0C0D;");
    EXPECT_EQ(storage.Load()->GetTags(), (std::vector<std::string>{"04A1B2", "0A0B0C0D"}));

    // Saving an empty list still leaves a file: Load then returns a list without tags, which
    // differs from the empty optional before the first save.
    storage.Save(TagsList());
    EXPECT_TRUE(storage.Load()->GetTags().empty());
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"tags_list.dat"}));
}

TEST_F(TnaTagsListFiles, FailedSaveKeepsTheOldList)
{
    MakeList().Save(TagsList({"OLD"}));
    // The failing Rename never makes the real call, so the old file is still in place, and the
    // temporary file must be gone after each failure.
    for (const auto step : {EStep::Write, EStep::PartialWrite, EStep::Fsync, EStep::Rename}) {
        auto failing = MakeList(std::make_shared<FailingFileOperations>(step, ENOSPC));
        EXPECT_THROW(failing.Save(TagsList({"NEW1", "NEW2"})), TagsListStorageException);
        // A new store reads from disk, so the old list cannot come from the memory of the failing
        // one.
        EXPECT_EQ(MakeList().Load()->GetTags(), (std::vector<std::string>{"OLD"}));
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"tags_list.dat"}));
    }
}

TEST_F(TnaTagsListFiles, PlantedLinkIsRefused)
{
    fs::create_directories(dir_);
    const fs::path outside = temp_.Path() / "outside";
    WriteFile(outside, "keep me");
    fs::create_symlink(outside, dir_ / "tags_list.dat");
    auto storage = MakeList();

    // Loading treats the link as no list and logs one error, whereas saving throws: a caller must
    // learn that its list was not stored.
    EXPECT_FALSE(storage.Load().has_value());
    ASSERT_EQ(log_->Errors().size(), 1u);
    EXPECT_NE(log_->Errors()[0].find("symbolic link"), std::string::npos);
    try {
        storage.Save(TagsList({"A"}));
        ADD_FAILURE() << "wrote through a link";
    } catch (const TagsListStorageException& error) {
        EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos);
    }
    // Neither the target's content nor the link itself may change. Replacing the link by renaming
    // over it would also fail this check.
    EXPECT_EQ(ReadFile(outside), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir_ / "tags_list.dat"));
}

}  // namespace
