// Black-box tests of the real program (its test build), one run per case.

#include <gtest/gtest.h>

#include <functional>

#include "ProdRoot.h"

using namespace ProdTest;

namespace {

constexpr size_t kFlashSize = 0x40000;
// Where the program expects the block in mtd2. The mtd6 case passes 0x4000 to FlashImage instead.
constexpr size_t kMtd2Offset = 0x10000;
// Starts with a zero byte, so output that treated the value as a C string would come out empty.
const Bytes kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes Golden()
{
    return ReadHexFixture(PROD_FIXTURES "/golden-block.hex");
}

// Flash image with calibration-like data before the block and `block` at the
// mtd2 offset; the rest erased.
Bytes FlashImage(const Bytes& block, size_t size = kFlashSize, size_t offset = kMtd2Offset)
{
    // The block must fit between offset and size, because std::copy below does no bounds check.
    // With an empty block the area stays 0xFF, which the program reads as a valid block without
    // parameters.
    Bytes image(size, 0xFF);
    for (size_t i = 0; i < offset; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(block.begin(), block.end(), image.begin() + static_cast<long>(offset));
    return image;
}

void FlashWith(const ProdRoot& root, const Bytes& block)
{
    root.MakeFlash("mtd2", FlashImage(block));
}

// The change is applied after the entries are set, so it can spoil header fields of an otherwise
// complete block. Without it the block is built as described.
Bytes BlockWith(std::vector<RawEntry> entries, void (*change)(RawBlock&) = nullptr)
{
    RawBlock block;
    block.entries = std::move(entries);
    if (change)
        change(block);
    return Build(block);
}

std::string HelpText()
{
    // The first line holds the path of the binary under test, which depends on the build, so it is
    // put together here and only the text after it comes from the fixture.
    return "program: " PROD_TESTROOT_BINARY " [options]\n\n" +
           ReadTextFile(PROD_FIXTURES "/help-after-program-line.txt");
}

// One run of the program: setup prepares the storage, args is the command line, and status, out
// and err must match exactly. A null setup is for runs that need no storage.
struct CliCase {
    const char* name;
    std::function<void(const ProdRoot&)> setup;
    std::vector<std::string> args;
    int status;
    std::string out;  // "<help>" stands for the help text and version line
    std::string err;
};

// An empty block leaves everything from the mtd2 offset on erased.
const auto kErased = [](const ProdRoot& root) { FlashWith(root, {}); };
const auto kGolden = [](const ProdRoot& root) { FlashWith(root, Golden()); };

std::vector<std::string> Repeat(const std::string& arg, int times)
{
    return std::vector<std::string>(static_cast<size_t>(times), arg);
}

// The table is built on the first call and then shared, so the index range, the test names and the
// test body all see the same cases in the same order.
const std::vector<CliCase>& CliCases()
{
    // Options take effect in a fixed order, not as typed: clean, set, get, delete, list. With "-d
    // serial -g serial -l" the value is still printed, but the list no longer has it. Reading puts
    // each stored entry in front, so the golden block, which stores mac first, is listed with
    // serial first.
    static const std::vector<CliCase> cases = {
        // Storage states
        {"ErasedList", kErased, {"--list"}, 0, "List of parameters:\n", ""},
        {"ErasedTimeIsEpoch", kErased, {"-t"}, 0, "Block db : Thu Jan  1 00:00:00 1970\n", ""},
        {"NoArgumentsOnlyReads", kGolden, {}, 0, "", ""},
        {"GoldenList", kGolden, {"-l"}, 0, "List of parameters:\n  serial (4 bytes)\n  mac (6 bytes)\n", ""},
        {"GoldenTime", kGolden, {"--time"}, 0, "Block db : Sun Sep 13 12:26:40 2020\n", ""},
        {"GetPrintsRawValue", kGolden, {"-g", "serial"}, 0, "ABC\n", ""},
        {"OnlyFirstGetCounts", kGolden, {"-g", "mac", "--get", "serial"}, 0, std::string(kMac.begin(), kMac.end()), ""},
        {"GetUnknown", kGolden, {"-g", "nope"}, 1, "", "param nope not found\nerror\n"},
        {"WrongComplement",
         [](const ProdRoot& r) {
             FlashWith(r, BlockWith({Entry("a", {1})}, [](RawBlock& b) { b.breakComplement = true; }));
         },
         {"-l"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"WrongChecksum",
         [](const ProdRoot& r) {
             // Set and write are requested as well, but the block is read first, so its error ends
             // the run before the list is printed.
             FlashWith(r, BlockWith({Entry("a", {1})}, [](RawBlock& b) { b.breakChecksum = true; }));
         },
         {"-l", "-s", "b", "2", "-w"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"NameLengthWithoutTerminator",
         [](const ProdRoot& r) {
             RawEntry e = Entry("abc", {1});
             // Four letters replace "abc" and its zero: the length stays plausible and only the
             // terminator is missing.
             e.nameField = ToBytes("abcd");
             FlashWith(r, BlockWith({e}));
         },
         {"-l"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"NameLengthOne",
         [](const ProdRoot& r) {
             RawEntry e = Entry("abc", {1});
             // Only the terminator is left, which would be an empty name. A name field needs at
             // least two bytes.
             e.nameField = {0};
             FlashWith(r, BlockWith({e}));
         },
         {"-l"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"OversizeNameInBlock",
         [](const ProdRoot& r) { FlashWith(r, BlockWith({Entry("12345678901234567", {1})})); },
         {"-l"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"OversizeValueInBlock",
         [](const ProdRoot& r) { FlashWith(r, BlockWith({Entry("big", Bytes(0x8001, 1))})); },
         {"-l"},
         1,
         "",
         "wrong data block format\nerror\n"},
        {"EmptyValueInBlockIsSkipped",
         [](const ProdRoot& r) {
             // An empty value does not spoil the block. The entry is dropped with a message,
             // reading goes on with "a", and the status stays 0.
             FlashWith(r, BlockWith({Entry("empty", {}), Entry("a", {'1'})}));
         },
         {"-l"},
         0,
         "List of parameters:\n  a (1 bytes)\n",
         "content of empty param is wrong size\n"},

        // Storage discovery
        {"UnsupportedFlashPartition",
         [](const ProdRoot& r) { r.MakeFlash("mtd3", FlashImage(Golden())); },
         {"-l"},
         1,
         "",
         "unsupported device\nerror\n"},
        {"FallbackStorageIsUnsupported",
         [](const ProdRoot& r) { r.WriteText(r.Root() + "/proc/mtd", "dev:    size   erasesize  name\n"); },
         {"-l"},
         1,
         "",
         "unsupported device\nerror\n"},
        {"FlashDeviceMissing",
         [](const ProdRoot& r) {
             r.MakeFlash("mtd2", {});
             // The partition was set up first, so it is still found and only opening it fails. The
             // message shows the plain /dev path, without the test root in front.
             std::filesystem::remove(r.Dev("mtd2"));
         },
         {"-l"},
         1,
         "",
         "can't open: /dev/mtd2\nerror\n"},
        {"Mtd6BlockAt0x4000",
         [](const ProdRoot& r) { r.MakeFlash("mtd6", FlashImage(Golden(), 0x10000, 0x4000)); },
         {"-g", "serial"},
         0,
         "ABC\n",
         ""},

        // Parameter operations and their order
        {"SetAppendsLineFeed", kErased, {"-s", "serial", "ABC", "-g", "serial"}, 0, "ABC\n", ""},
        {"SetRunsBeforeGet", kGolden, {"-g", "serial", "-s", "serial", "XY"}, 0, "XY\n", ""},
        {"SetKeepsPlaceNewComesFirst",
         kGolden,
         {"-s", "mac", "x", "--set", "new", "y", "-l"},
         0,
         "List of parameters:\n  new (2 bytes)\n  serial (4 bytes)\n  mac (2 bytes)\n",
         ""},
        {"NameOf16Accepted",
         kErased,
         {"-s", "1234567890123456", "v", "-l"},
         0,
         "List of parameters:\n  1234567890123456 (2 bytes)\n",
         ""},
        {"NameOf17Refused",
         kErased,
         {"-s", "12345678901234567", "v"},
         1,
         "",
         "param name 12345678901234567 too long\nerror\n"},
        {"EmptyNameRefused", kErased, {"-s", "", "v"}, 1, "", "param name is empty\nerror\n"},
        {"DeleteAfterGet",
         kGolden,
         {"-d", "serial", "-g", "serial", "-l"},
         0,
         "ABC\nList of parameters:\n  mac (6 bytes)\n",
         ""},
        {"DeleteUnknown", kGolden, {"-d", "nope", "-l"}, 1, "", "param nope not found\nerror\n"},
        {"CleanEmptiesList", kGolden, {"-c", "-s", "a", "1", "-l"}, 0, "List of parameters:\n  a (2 bytes)\n", ""},
        {"ImportMissingFile",
         kErased,
         {"-i", "/nonexistent/prod-import"},
         1,
         "",
         "can't open: /nonexistent/prod-import\nerror\n"},
        {"LoadMissingFile",
         kErased,
         {"-L", "a", "/nonexistent/prod-load"},
         1,
         "",
         "unable to open file: /nonexistent/prod-load\nerror\n"},
        {"SaveUnknown", kGolden, {"-S", "nope", "/nonexistent/x"}, 1, "", "param nope not found\nerror\n"},
        {"SaveUnwritable",
         kGolden,
         {"-S", "serial", "/nonexistent/dir/x"},
         1,
         "",
         "unable to open file: /nonexistent/dir/x\nerror\n"},
        {"ExportUnwritable", kGolden, {"-e", "/nonexistent/dir/x"}, 1, "", "can't open: /nonexistent/dir/x\nerror\n"},

        // Command line
        {"Help", nullptr, {"-h"}, 0, "<help>", ""},
        {"HelpWinsOverVersion", nullptr, {"--version", "--help"}, 0, "<help>", ""},
        {"Version", nullptr, {"--version"}, 0, "Prod version v0.2.4\n", ""},
        {"UnknownOption", kGolden, {"-l", "-x"}, 1, "<help>", "unknown '-x' option\nerror\n"},
        {"OptionsAreExact", kGolden, {"--lis"}, 1, "<help>", "unknown '--lis' option\nerror\n"},
        {"MissingParameter",
         kGolden,
         {"-l", "--set", "name"},
         1,
         "<help>",
         "parameter is missing for '--set' option\nerror\n"},
        {"ThirtyTimesAccepted", kErased, Repeat("-l", 30), 0, "List of parameters:\n", ""},
        {"ThirtyOneTimesRefused", kErased, Repeat("--list", 31), 1, "<help>",
         "too many parameters for '--list' option\nerror\n"},
        {"ShortAndLongCountTogether", kErased,
         [] {
             std::vector<std::string> args;
             // 16 rounds use the option 32 times, and both spellings share one limit of 30. After
             // 15 rounds the count is 30, so the 31st use is a "-d", the spelling named in the
             // message. Neither "x" nor "y" is reported as not found, because the command line is
             // checked before the operations run.
             for (int i = 0; i < 16; ++i) {
                 args.insert(args.end(), {"-d", "x", "--delete", "y"});
             }
             return args;
         }(),
         1, "<help>", "too many parameters for '-d' option\nerror\n"},
    };
    return cases;
}

// The parameter is an index into CliCases(), not the case itself.
class ProdCli : public ::testing::TestWithParam<size_t> {};

TEST_P(ProdCli, Run)
{
    const CliCase& c = CliCases()[GetParam()];
    // A fresh root for each case, so files and flash contents can't carry over from one case to
    // another.
    ProdRoot root;
    // Calling an empty std::function would throw, so cases without a setup have to be skipped
    // here.
    if (c.setup)
        c.setup(root);
    const Result result = root.Run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out == "<help>" ? HelpText() : c.out);
    EXPECT_EQ(result.err, c.err);
}

// Range leaves out its end value, so the indexes run from 0 to size() - 1 and a new table entry is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, ProdCli, ::testing::Range<size_t>(0, CliCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Case names must be unique and made of letters, digits or
                             // underscores, or gtest refuses them.
                             return std::string(CliCases()[info.param].name);
                         });

// The shipped program, limited to what does not reach the storage: it shares
// everything with the test build except the system access.
TEST(ProdShipped, VersionAndBadOption)
{
    ProdRoot root;
    // The second argument picks the binary to run instead of the test build.
    const Result version = root.Run({"-v"}, PROD_BINARY);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Prod version v0.2.4\n");
    const Result bad = root.Run({"--bogus"}, PROD_BINARY);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "unknown '--bogus' option\nerror\n");
    // A bad option also prints the help, whose first line differs for this binary, so only the
    // version line is searched for.
    EXPECT_NE(bad.out.find("Prod version v0.2.4\n"), std::string::npos);
}

}  // namespace
