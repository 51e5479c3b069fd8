// Black-box scenarios that span several runs or look at the storage after a
// run: writing to flash and disks, erase failures, read-back, import/export.

#include <gtest/gtest.h>

#include "ProdRoot.h"

using namespace ProdTest;

namespace {

// Four erase blocks of 0x10000 bytes. This is also the largest partition the program agrees to
// write: 0x40000 = 262144. Behind the mtd2 offset, 0x30000 bytes are left for the block.
constexpr size_t kFlashSize = 0x40000;
constexpr size_t kMtd2Offset = 0x10000;

Bytes Golden()
{
    return ReadHexFixture(PROD_FIXTURES "/golden-block.hex");
}

Bytes FlashImage(const Bytes& block, size_t size = kFlashSize)
{
    // Same layout as on the device: varied bytes before the offset, so losing them would show,
    // then the block, then erased flash.
    Bytes image(size, 0xFF);
    for (size_t i = 0; i < kMtd2Offset; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(block.begin(), block.end(), image.begin() + static_cast<long>(kMtd2Offset));
    return image;
}

uint32_t Le32(const Bytes& bytes, size_t at)
{
    // The top byte is converted before the shift, because a value such as 0xD7 moved up by 24 bits
    // does not fit a signed int. The bytes 50 72 31 D7 give 0xD7317250. The caller must make sure
    // that four bytes exist at this position.
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Standard error must be empty too, so a run that succeeds with a warning fails the check.
void ExpectOk(const Result& result, const std::string& out = "")
{
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, out);
}

// Every byte is either what it was or erased: no new data reached the flash.
void ExpectNothingWritten(const Bytes& before, const Bytes& after)
{
    // The loop indexes both images by the first one's size, so a difference in length has to end
    // the helper here.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_TRUE(after[i] == before[i] || after[i] == 0xFF) << "byte " << i;
}

}  // namespace

TEST(ProdFlash, WriteRoundTripKeepsDataBeforeBlock)
{
    ProdRoot root;
    const Bytes before = FlashImage({});
    root.MakeFlash("mtd2", before);

    ExpectOk(root.Run({"-s", "serial", "ABC", "-s", "hw", "2", "-w"}));
    const Bytes written = root.Read(root.Dev("mtd2"));
    ASSERT_EQ(written.size(), kFlashSize);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kMtd2Offset, written.begin()));
    EXPECT_EQ(Le32(written, kMtd2Offset), 0xD7317250u);
    // The size is stored at offset 6 and its bitwise complement at offset 10, and it counts the
    // header as well.
    const uint32_t size = Le32(written, kMtd2Offset + 6);
    EXPECT_EQ(Le32(written, kMtd2Offset + 10), ~size);
    for (size_t i = kMtd2Offset + size; i < written.size(); ++i)
        ASSERT_EQ(written[i], 0xFF) << "byte " << i;

    // The get output comes first although -l was typed first. Saving keeps the list order (hw,
    // serial) and reading reverses it, so serial is now on top.
    ExpectOk(root.Run({"-l", "-g", "serial"}), "ABC\nList of parameters:\n  serial (4 bytes)\n  hw (2 bytes)\n");
    ExpectOk(root.Run({"-d", "serial", "-w"}));
    ExpectOk(root.Run({"-l"}), "List of parameters:\n  hw (2 bytes)\n");
}

TEST(ProdFlash, FailedEraseStopsBeforeWriting)
{
    ProdRoot root;
    const Bytes before = FlashImage(Golden());
    root.MakeFlash("mtd2", before);
    // Offsets are read as hexadecimal, so this names the erase block at 0x20000, the one after the
    // start of the parameters.
    root.WriteText(root.Root() + "/erase-fail", "20000\n");

    const Result result = root.Run({"-s", "serial", "NEW", "-w"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "failed to erase of /dev/mtd2 block at 0x20000\nerror\n");
    const Bytes after = root.Read(root.Dev("mtd2"));
    // Blocks before the failing one may already be erased, so 0xFF is accepted as well as the old
    // content.
    ExpectNothingWritten(before, after);
    // The block after the failing one was not touched either.
    EXPECT_TRUE(std::equal(before.begin() + 0x30000, before.end(), after.begin() + 0x30000));
}

TEST(ProdFlash, ReadBackMismatchIsError)
{
    ProdRoot root;
    root.MakeFlash("mtd2", FlashImage(Golden()));
    // The erase of the block holding the parameters reports success but
    // leaves the old bits, so the new block cannot be programmed correctly.
    root.WriteText(root.Root() + "/erase-ignore", "10000\n");

    const Result result = root.Run({"-s", "serial", "NEW", "-w"});
    EXPECT_EQ(result.status, 1);
    // Erase and write both reported success, so only comparing the flash with the intended data
    // can reveal this. Programming can only clear bits: a cell with 0x41 that should become 0x4E
    // ends up as 0x40.
    EXPECT_EQ(result.err, "db read back from /dev/mtd2 does not match what was written\nerror\n");
}

TEST(ProdFlash, OversizePartitionIsReadButNeverWritten)
{
    ProdRoot root;
    const Bytes before = FlashImage(Golden(), 0x80000);
    root.MakeFlash("mtd2", before);

    ExpectOk(root.Run({"-g", "serial"}), "ABC\n");
    const Result result = root.Run({"-s", "serial", "NEW", "-w"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "/dev/mtd2 is larger than 262144 bytes, refusing to write it\nerror\n");
    // Nothing may be erased either, so the size has to be checked before the first erase.
    EXPECT_EQ(root.Read(root.Dev("mtd2")), before);
}

TEST(ProdFlash, BlockTooLargeForPartition)
{
    ProdRoot root;
    const Bytes before = FlashImage({});
    root.MakeFlash("mtd2", before);
    // Six values of 32768 bytes exceed the 0x30000 bytes behind the offset.
    const std::string big = root.File("big");
    root.Write(big, Bytes(0x8000, 0x42));
    std::vector<std::string> args;
    // Each value gets its own name, since a repeated name would replace the earlier value. The six
    // values alone take 6 * 0x8000 = 0x30000 bytes, so the header and the entry framing push the
    // block over the limit.
    for (char name = 'a'; name < 'a' + 6; ++name)
        args.insert(args.end(), {"-L", std::string(1, name), big});
    args.push_back("-w");

    const Result result = root.Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "block size is too large\nerror\n");
    EXPECT_EQ(root.Read(root.Dev("mtd2")), before);
}

TEST(ProdFlash, FailureBeforeWriteLeavesStorageAlone)
{
    ProdRoot root;
    const Bytes before = FlashImage(Golden());
    root.MakeFlash("mtd2", before);
    // The set has already changed the list in memory when the get fails. The write comes after
    // both, so the flash must stay identical, not merely free of new data.
    const Result result = root.Run({"-s", "a", "1", "-g", "nope", "-w"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "param nope not found\nerror\n");
    EXPECT_EQ(root.Read(root.Dev("mtd2")), before);
}

TEST(ProdDisk, FirstDiskWithBlockIsChosenAndNamesAreBounded)
{
    ProdRoot root;
    // No partition here is one the program takes parameters from, so it goes on to the disks.
    root.WriteText(root.Root() + "/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00030000 00010000 \"u-boot\"\n");
    const std::string longName = "sd" + std::string(40, 'z');
    root.WriteText(root.Root() + "/proc/partitions",
                   "major minor  #blocks  name\n\n"
                   "   8        0     1024 sda\n"
                   "   8        1     1024 " +
                       longName +
                       "\n"
                       "   8        2     1024 " +
                       std::string(200, ' ') +
                       "sdc\n"
                       "   8       16     1024 sdb\n"
                       " 179        0     1024 mmcblk0\n");
    // Zeros are not a valid block. On a disk this must lead to the next candidate, not to an
    // error.
    Bytes garbage(0x1000, 0x00);
    root.Write(root.Dev("sda"), garbage);
    // Both hold a valid block but must not be taken: one name is too long,
    // the other line is too long to be read whole.
    Bytes other = Build([] {
        RawBlock block;
        // The value differs from the golden one, so choosing a wrong disk shows in the output.
        block.entries = {Entry("serial", ToBytes("WRONG\n"))};
        return block;
    }());
    root.Write(root.Dev(longName), other);
    root.Write(root.Dev("sdc"), other);
    Bytes disk = Golden();
    // On a disk the block starts at offset 0. The size is 0x10000 more than the 0x40000 bytes that
    // get rewritten, which leaves a tail to compare.
    disk.resize(0x50000, 0xFF);
    root.Write(root.Dev("sdb"), disk);
    // Also valid, but listed after sdb, and the first match wins.
    root.Write(root.Dev("mmcblk0"), other);

    ExpectOk(root.Run({"-g", "serial"}), "ABC\n");
    ExpectOk(root.Run({"-s", "serial", "DISK", "-w"}));
    const Bytes after = root.Read(root.Dev("sdb"));
    ASSERT_EQ(after.size(), disk.size());
    EXPECT_EQ(Le32(after, 0), 0xD7317250u);
    // Only the image is rewritten; the disk beyond it is untouched.
    EXPECT_TRUE(std::equal(disk.begin() + 0x40000, disk.end(), after.begin() + 0x40000));
    ExpectOk(root.Run({"-g", "serial"}), "DISK\n");
}

TEST(ProdFiles, ExportImportRoundTrip)
{
    ProdRoot source;
    source.MakeFlash("mtd2", FlashImage(Golden()));
    const std::string exported = source.File("db.bin");
    ExpectOk(source.Run({"-s", "extra", "1", "-e", exported}));
    const Bytes file = source.Read(exported);
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(Le32(file, 0), 0xD7317250u);
    // The exported file ends with the block: its length equals the size in the header, with no
    // erased padding behind it.
    EXPECT_EQ(Le32(file, 6), file.size());

    ProdRoot target;
    target.MakeFlash("mtd2", FlashImage({}));
    const std::string copy = target.File("db.bin");
    target.Write(copy, file);
    ExpectOk(target.Run({"-i", copy, "-w"}));
    const Result listed = target.Run({"-l", "-g", "mac"});
    // The length is needed because the text starts with a zero byte, where a plain C string would
    // end.
    const std::string mac("\x00\x11\x22\x33\x44\x55", 6);
    // Export saves extra, serial, mac. The import reverses that order, the write keeps it, and the
    // next read reverses it again, so the original order is back.
    ExpectOk(listed, mac + "List of parameters:\n  extra (2 bytes)\n  serial (4 bytes)\n  mac (6 bytes)\n");
}

TEST(ProdFiles, ImportWithTimeAndBadImport)
{
    ProdRoot root;
    root.MakeFlash("mtd2", FlashImage({}));
    const std::string golden = root.File("golden.bin");
    root.Write(golden, Golden());
    // The storage time is printed before the imported one. Erased flash counts as time 0, and the
    // golden time 0x5F5E1000 is 1600000000 seconds, or 12:26:40 UTC on 13 September 2020.
    ExpectOk(root.Run({"-t", "-i", golden, "-g", "serial"}),
             "Block db : Thu Jan  1 00:00:00 1970\nBlock " + golden + " : Sun Sep 13 12:26:40 2020\nABC\n");

    Bytes broken = Golden();
    // Byte 20 lies behind the 18-byte header, so the magic and both size fields stay intact and
    // the damage is in the entries.
    broken[20] ^= 1;
    const std::string bad = root.File("bad.bin");
    root.Write(bad, broken);
    const Result result = root.Run({"-i", bad, "-l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "wrong data block format\nerror\n");
}

TEST(ProdFiles, LoadSaveAndSizeLimit)
{
    ProdRoot root;
    root.MakeFlash("mtd2", FlashImage({}));
    Bytes value(0x8000);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(i * 31 + 1);
    const std::string in = root.File("in.bin");
    root.Write(in, value);
    // Loaded files are stored as they are. Unlike -s, no line feed is added, so a file of exactly
    // 32768 bytes still fits.
    ExpectOk(root.Run({"-L", "cert", in, "-w"}));

    const std::string out = root.File("out.bin");
    ExpectOk(root.Run({"-S", "cert", out, "-l"}), "List of parameters:\n  cert (32768 bytes)\n");
    // The value was read back from flash by a second run, so this covers load, write, read and
    // save.
    EXPECT_EQ(root.Read(out), value);

    // One byte over the limit. The empty file below tests the lower end and gives the same
    // message.
    value.push_back(0);
    root.Write(in, value);
    const Result result = root.Run({"-L", "cert", in});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "content of cert param is wrong size\nerror\n");

    root.Write(in, {});
    EXPECT_EQ(root.Run({"-L", "cert", in}).err, "content of cert param is wrong size\nerror\n");
}
