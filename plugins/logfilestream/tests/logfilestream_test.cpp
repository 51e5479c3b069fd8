// The log file ring, driven the way the hub drives it: entries arrive as
// ProtocolV1 messages on a real log publish socket (an XPUB here, so a test
// knows when the plug-in has subscribed), and the plug-in's own log entries
// go out over a real log client to a socket the test reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"
#include "tarnweld/plugins/LogFilestream.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using Tarnweld::Plugins::LogFilestream;

constexpr auto kBound = 10s;
constexpr std::int64_t kTimestamp = 1700000000;
const std::string kRule(44, '=');

std::string UniqueAddress(const std::string& what)
{
    static std::atomic<int> counter{0};
    return "ipc://@/tarnweld-test/logfilestream/" + std::to_string(::getpid()) + "/" + std::to_string(counter++) + "/" +
           what;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string LinkTarget(const fs::path& path)
{
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An entry whose line in the file is exactly `length` bytes long (at least 30):
// "[ INFO ]\t1700000000\tT:\t<message>\n" is 24 bytes around the message.
LogEntry Line(int number, std::size_t length = 100, LogLevel::ELogLevel level = LogLevel::INFO)
{
    std::string message = "line " + std::to_string(number) + " ";
    message.resize(length - 24, '.');
    return LogEntry("T", message, level, kTimestamp);
}

std::string Text(const LogEntry& entry)
{
    return entry.AsFormattedString(LogEntry::kLinePattern);
}

std::string Text(const std::vector<LogEntry>& entries)
{
    std::string text;
    for (const auto& entry : entries) {
        text += Text(entry);
    }
    return text;
}

// The hub's log publish channel as the plug-in sees it.
class LogChannel {
public:
    explicit LogChannel(const std::string& address) : socket_(address, true, ZMQ_XPUB)
    {
        socket_.SetTimeout(100);
        // Every subscription, also the one of a second plug-in after a restart.
        const int verbose = 1;
        zmq_setsockopt(socket_.GetZmqSocket(), ZMQ_XPUB_VERBOSE, &verbose, sizeof verbose);
    }

    // The XPUB hands us the subscription once the plug-in's socket is connected.
    bool WaitForSubscriber()
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned char frame[256];
            const int size = zmq_recv(socket_.GetZmqSocket(), frame, sizeof frame, 0);
            if (size > 0 && frame[0] == 1) {
                return true;
            }
        }
        return false;
    }

    // One message, as one batch of the log server; optionally with an item of
    // another type between the entries, which the plug-in must step over.
    void Publish(const std::vector<LogEntry>& entries, bool withForeignItem = false)
    {
        Tarnweld::Protocols::ProtocolV1 message;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (withForeignItem && i == entries.size() / 2) {
                Tarnweld::BinaryBuffer payload;
                payload.Append(std::string("not a log entry"));
                message.AppendBinaryBuffer("CTarnweldCoreEvent", payload);
            }
            message << entries[i];
        }
        const std::string bytes = message;
        ASSERT_EQ(zmq_send(socket_.GetZmqSocket(), bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
    }

private:
    Tarnweld::Socket::ZMQ::Proxy socket_;
};

// Collects what the plug-in logs about itself.
class LogCapture {
public:
    explicit LogCapture(const std::string& address) : socket_(address, true, ZMQ_SUB)
    {
        zmq_setsockopt(socket_.GetZmqSocket(), ZMQ_SUBSCRIBE, "", 0);
        socket_.SetTimeout(50);
    }

    // Waits for an entry holding the text; returns it (empty when none came).
    std::string WaitFor(const std::string& text, LogLevel::ELogLevel level)
    {
        std::string found;
        WaitUntil([&] {
            Receive();
            for (const auto& entry : entries_) {
                if (entry.GetLogLevel() == level && entry.GetMessage().find(text) != std::string::npos) {
                    found = entry.GetMessage();
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Logs markers through the client until one arrives: from then on the
    // connection stands and nothing the client sends is lost.
    bool Connect(Tarnweld::Log::LogClient& client)
    {
        const std::string marker = "capture marker " + std::to_string(++markers_);
        return WaitUntil([&] {
            client.Log(marker, LogLevel::DEBUG);
            Receive();
            return Count(marker, LogLevel::DEBUG) > 0;
        });
    }

    std::size_t Count(const std::string& text, LogLevel::ELogLevel level) const
    {
        std::size_t count = 0;
        for (const auto& entry : entries_) {
            count += entry.GetLogLevel() == level && entry.GetMessage().find(text) != std::string::npos;
        }
        return count;
    }

private:
    void Receive()
    {
        std::vector<char> frame(64 * 1024);
        for (;;) {
            const int size = zmq_recv(socket_.GetZmqSocket(), frame.data(), frame.size(), 0);
            if (size <= 0) {
                return;
            }
            Tarnweld::Protocols::ProtocolV1 message;
            static_cast<Tarnweld::BinaryBuffer&>(message) = std::string(frame.data(), static_cast<std::size_t>(size));
            message.GetUint32(true);  // the header item
            while (!message.IsEnd() && LogEntry::IsInProtocol(message)) {
                LogEntry entry;
                message >> entry;
                entries_.push_back(entry);
            }
        }
    }

    Tarnweld::Socket::ZMQ::Proxy socket_;
    std::vector<LogEntry> entries_;
    int markers_ = 0;
};

// A temporary storage directory, the two channels and the plug-in under test.
class LogFilestreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarnweld-logfs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        storage_ = root_ / "logs";
        fs::create_directory(storage_);
        // Whatever the umask: the ring uses no directory others may write to.
        fs::permissions(storage_, fs::perms::owner_all);
    }

    void TearDown() override
    {
        plugin_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static std::string Settings(const std::string& storage, const std::string& fileSize,
                                const std::string& numberOfFiles, const std::string& level)
    {
        return "{\"log-filestream\": {\"file_storage_path\": " + storage + ", \"file_size\": " + fileSize +
               ", \"number_of_files\": " + numberOfFiles + ", \"log_level\": " + level + "}}";
    }

    std::string Settings(int fileSize, int numberOfFiles, const std::string& level = "\"ALL\"") const
    {
        return Settings("\"" + storage_.string() + "\"", std::to_string(fileSize), std::to_string(numberOfFiles),
                        level);
    }

    // Starts a plug-in with the configuration text; returns once it has set
    // up its files and subscribed.
    void StartPlugin(const std::string& configuration)
    {
        const auto configPath = root_ / ("plugin-" + std::to_string(++starts_) + ".cfg");
        WriteFile(configPath, configuration);
        plugin_ = std::make_unique<LogFilestream>(publishAddress_);
        auto client = std::make_shared<Tarnweld::Log::LogClient>("LogFilestream", inputAddress_);
        ASSERT_TRUE(capture_.Connect(*client));
        plugin_->InitializeLogClient(client);
        plugin_->LoadConfig(configPath.string());
        plugin_->Start();
        ASSERT_TRUE(channel_.WaitForSubscriber());
    }

    void StopPlugin()
    {
        plugin_->Stop();
        plugin_.reset();
    }

    fs::path RingFile(int index) const { return storage_ / ("tarnweld_" + std::to_string(index) + ".txt"); }
    fs::path Link() const { return storage_ / "tarnweld.log"; }

    bool WaitForText(const fs::path& path, const std::string& text) const
    {
        return WaitUntil([&] { return ReadFile(path).find(text) != std::string::npos; });
    }

    // Waits for a log line of the plug-in itself, sent after everything it
    // logged before: what the capture holds then is complete.
    void SyncCapture()
    {
        const std::string marker = "sync marker " + std::to_string(++syncs_);
        plugin_->Log(marker, LogLevel::DEBUG);
        ASSERT_FALSE(capture_.WaitFor(marker, LogLevel::DEBUG).empty());
    }

    fs::path root_;
    fs::path storage_;
    const std::string publishAddress_ = UniqueAddress("publish");
    const std::string inputAddress_ = UniqueAddress("input");
    LogChannel channel_{publishAddress_};
    LogCapture capture_{inputAddress_};
    std::unique_ptr<LogFilestream> plugin_;
    int starts_ = 0;
    int syncs_ = 0;
};

// The three lines every start appends: rule, start time in UTC, rule.
const std::regex kIndicator(
    "^={44}\ntarnweld: start at ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
    "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}) GMT\n={44}\n");

TEST_F(LogFilestreamTest, StartIndicatorOpensANewDirectoryWithTheStartTimeInUtc)
{
    storage_ = root_ / "not" / "yet" / "there";
    const std::time_t before = std::time(nullptr);
    StartPlugin(Settings(65535, 4));
    const std::time_t after = std::time(nullptr);

    const std::string warning =
        "Error occured on setting log file path: [ 2 ] No such file or directory - creating path:" + storage_.string();
    EXPECT_EQ(capture_.WaitFor(warning, LogLevel::WARN), "LogFilestream: " + warning);
    ASSERT_TRUE(fs::is_directory(storage_));
    // Every level made is closed to others.
    for (const fs::path& level : {root_ / "not", root_ / "not" / "yet", storage_}) {
        struct stat status {};
        ASSERT_EQ(::stat(level.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
    }

    const std::string content = ReadFile(RingFile(0));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(content, match, kIndicator)) << content;
    std::tm parsed{};
    ASSERT_NE(::strptime(match[1].str().c_str(), "%a %b %e %H:%M:%S %Y", &parsed), nullptr);
    const std::time_t started = ::timegm(&parsed);
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);
    EXPECT_EQ(LinkTarget(Link()), "tarnweld_0.txt");
}

// file_size 400, lines of 100 bytes, the 138 bytes of the start indicator in
// the first file: two lines fit behind the indicator, four into every later
// file, and the ring of three comes back to file 0, which starts over empty.
TEST_F(LogFilestreamTest, RingRotatesAtTheSizeLimitKeepsTheLinkOnTheCurrentFileAndTruncatesOnReturn)
{
    WriteFile(RingFile(2), "left over from an earlier run\n");
    StartPlugin(Settings(400, 3));
    const std::string indicator = ReadFile(RingFile(0));
    ASSERT_EQ(indicator.size(), 138u) << indicator;

    std::vector<LogEntry> lines;
    for (int i = 1; i <= 12; ++i) {
        lines.push_back(Line(i));
    }

    channel_.Publish({lines.begin(), lines.begin() + 4});
    ASSERT_TRUE(WaitForText(RingFile(1), Text(lines[3])));
    EXPECT_EQ(ReadFile(RingFile(0)), indicator + Text({lines[0], lines[1]}));
    EXPECT_EQ(ReadFile(RingFile(1)), Text({lines[2], lines[3]}));
    EXPECT_EQ(LinkTarget(Link()), "tarnweld_1.txt");

    // One message per line now: every flush continues where the last one ended.
    for (int i = 4; i < 12; ++i) {
        channel_.Publish({lines[i]});
    }
    ASSERT_TRUE(WaitForText(RingFile(0), Text(lines[11])));
    EXPECT_EQ(ReadFile(RingFile(1)), Text({lines[2], lines[3], lines[4], lines[5]}));
    EXPECT_EQ(ReadFile(RingFile(2)), Text({lines[6], lines[7], lines[8], lines[9]}));
    EXPECT_EQ(ReadFile(RingFile(0)), Text({lines[10], lines[11]}));
    EXPECT_EQ(LinkTarget(Link()), "tarnweld_0.txt");
    EXPECT_FALSE(fs::exists(RingFile(3)));

    // Files 0 and 1 are the plug-in's own creation (file 2 was there before).
    for (int index = 0; index < 2; ++index) {
        struct stat status {};
        ASSERT_EQ(::lstat(RingFile(index).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0007, 0u) << "log files are not for every user";
    }
}

struct LevelCase {
    const char* setting;  // JSON value of "log_level"
    LogLevel::ELogLevel lowest;
    bool warned;  // the setting is of the wrong type
};

std::ostream& operator<<(std::ostream& stream, const LevelCase& param)
{
    return stream << "log_level " << param.setting;
}

class LevelFilterTest : public LogFilestreamTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelFilterTest, KeepsEntriesAtOrAboveTheLevelInArrivalOrder)
{
    StartPlugin(Settings(65535, 4, GetParam().setting));
    const std::string indicator = ReadFile(RingFile(0));

    const std::vector<LogEntry> entries = {
        LogEntry("A", "error first", LogLevel::ERROR, kTimestamp),
        LogEntry("B", "a trace", LogLevel::TRACE, kTimestamp),
        LogEntry("C", "no level", LogLevel::NONE, kTimestamp),
        LogEntry("D", "some info", LogLevel::INFO, kTimestamp),
        LogEntry("E", "a debug line", LogLevel::DEBUG, kTimestamp),
        LogEntry("F", "a warning", LogLevel::WARN, kTimestamp),
        LogEntry("G", "all", LogLevel::ALL, kTimestamp),
        LogEntry("H", "the end", LogLevel::FATAL, kTimestamp),
    };
    channel_.Publish(entries, true);
    ASSERT_TRUE(WaitForText(RingFile(0), "the end\n"));

    std::string expected = indicator;
    for (const auto& entry : entries) {
        if (entry.GetLogLevel() >= GetParam().lowest) {
            expected += Text(entry);
        }
    }
    EXPECT_EQ(ReadFile(RingFile(0)), expected);
    if (GetParam().lowest == LogLevel::WARN) {
        EXPECT_EQ(ReadFile(RingFile(0)), indicator +
                                             "[ ERROR ]\t1700000000\tA:\terror first\n"
                                             "[ WARN ]\t1700000000\tF:\ta warning\n"
                                             "[ FATAL ]\t1700000000\tH:\tthe end\n");
    }
    SyncCapture();
    EXPECT_EQ(capture_.Count("'log_level' is not of type string. Assuming default value.", LogLevel::WARN),
              GetParam().warned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelFilterTest,
                         ::testing::Values(LevelCase{"\"WARN\"", LogLevel::WARN, false},
                                           LevelCase{"\"ALL\"", LogLevel::ALL, false},
                                           LevelCase{"\"FATAL\"", LogLevel::FATAL, false},
                                           LevelCase{"4", LogLevel::ALL, true}));

TEST_F(LogFilestreamTest, SettingsOfTheWrongTypeAreWarnedAboutAndReplacedByDefaults)
{
    // With the default ring of four files, a link to file 3 is continued.
    WriteFile(RingFile(3), "");
    fs::create_symlink("tarnweld_3.txt", Link());
    StartPlugin(Settings("\"" + storage_.string() + "\"", "\"big\"", "[4]", "\"ALL\""));

    for (const char* key : {"file_size", "number_of_files"}) {
        const std::string text = std::string("'") + key + "' is not of type int. Assuming default value.";
        EXPECT_FALSE(capture_.WaitFor(text, LogLevel::WARN).empty()) << text;
    }
    channel_.Publish({Line(1)});
    ASSERT_TRUE(WaitForText(RingFile(3), Text(Line(1))));
    EXPECT_EQ(LinkTarget(Link()), "tarnweld_3.txt");
}

TEST_F(LogFilestreamTest, MissingSettingStopsSetUpAndNothingIsWritten)
{
    const auto storage = storage_ / "never";
    StartPlugin("{\"log-filestream\": {\"file_storage_path\": \"" + storage.string() +
                "\", \"file_size\": 400, \"number_of_files\": 2}}");
    EXPECT_FALSE(capture_.WaitFor("Can't read config file", LogLevel::ERROR).empty());
    channel_.Publish({Line(1)});
    SyncCapture();
    StopPlugin();
    EXPECT_FALSE(fs::exists(storage));
}

TEST_F(LogFilestreamTest, RestartContinuesTheLinkedFileCountingWhatItHolds)
{
    StartPlugin(Settings(400, 4));
    const std::string first = ReadFile(RingFile(0));
    channel_.Publish({Line(1), Line(2), Line(3)});
    ASSERT_TRUE(WaitForText(RingFile(1), Text(Line(3))));
    StopPlugin();
    ASSERT_EQ(LinkTarget(Link()), "tarnweld_1.txt");

    // File 1 holds 100 bytes; the new start indicator makes 238, one more
    // line 338, and the next one no longer fits.
    StartPlugin(Settings(400, 4));
    const std::string second = ReadFile(RingFile(1));
    ASSERT_EQ(second.substr(0, 100), Text(Line(3)));
    EXPECT_TRUE(std::regex_match(second.substr(100), kIndicator)) << second;
    channel_.Publish({Line(4), Line(5)});
    ASSERT_TRUE(WaitForText(RingFile(2), Text(Line(5))));
    EXPECT_EQ(ReadFile(RingFile(1)), second + Text(Line(4)));
    EXPECT_EQ(ReadFile(RingFile(0)), first + Text({Line(1), Line(2)}));
    EXPECT_EQ(LinkTarget(Link()), "tarnweld_2.txt");
}

struct ContinuationCase {
    const char* name;
    std::string linkTarget;  // relative to the storage directory unless absolute; empty: no link
    int numberOfFiles;
    int expectedIndex;
    bool earlierContent;  // the chosen file exists with a line of an earlier run
    std::string warning;  // start of the expected WARN; empty: none
};

std::ostream& operator<<(std::ostream& stream, const ContinuationCase& param)
{
    return stream << param.name;
}

class ContinuationTest : public LogFilestreamTest, public ::testing::WithParamInterface<ContinuationCase> {};

TEST_P(ContinuationTest, TheLinkFromAnEarlierRunChoosesTheFile)
{
    const auto& param = GetParam();
    const std::string old = param.earlierContent ? "an older line\n" : "";
    if (param.earlierContent) {
        WriteFile(RingFile(param.expectedIndex), old);
    }
    if (!param.linkTarget.empty()) {
        std::string target = param.linkTarget;
        if (target[0] == '+') {  // a full path into the storage directory
            target = (storage_ / target.substr(1)).string();
        }
        fs::create_symlink(target, Link());
    }
    StartPlugin(Settings(65535, param.numberOfFiles));
    channel_.Publish({Line(1)});
    const auto file = RingFile(param.expectedIndex);
    ASSERT_TRUE(WaitForText(file, Text(Line(1))));

    const std::string content = ReadFile(file);
    ASSERT_EQ(content.substr(0, old.size()), old);
    EXPECT_TRUE(std::regex_match(content.substr(old.size(), 138), kIndicator)) << content;
    EXPECT_EQ(content.substr(old.size() + 138), Text(Line(1)));
    EXPECT_EQ(LinkTarget(Link()), file.filename().string());

    if (!param.warning.empty()) {
        std::string warning = param.warning;
        const auto at = warning.find("<dir>");
        if (at != std::string::npos) {
            warning.replace(at, 5, storage_.string());
        }
        EXPECT_FALSE(capture_.WaitFor(warning, LogLevel::WARN).empty()) << warning;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ContinuationTest,
    ::testing::Values(
        ContinuationCase{"NoLink", "", 4, 0, true, ""},
        ContinuationCase{"RelativeLink", "tarnweld_1.txt", 4, 1, true, ""},
        ContinuationCase{"FullPathLink", "+tarnweld_3.txt", 4, 3, true, ""},
        ContinuationCase{"DanglingLink", "tarnweld_2.txt", 4, 2, false, ""},
        ContinuationCase{"IndexBeyondTheRing", "tarnweld_7.txt", 4, 0, true,
                         "Max log files number exceeded in: '<dir>'.Setting default value - '0'"},
        ContinuationCase{"NoNumber", "tarnweld_x.txt", 4, 0, true, "Unable to determine log file suffix: "},
        ContinuationCase{"NegativeNumber", "tarnweld_-1.txt", 4, 0, true, "Unable to determine log file suffix: "},
        ContinuationCase{"ForeignName", "/etc/hostname", 4, 0, true, "Unable to determine log file suffix: "}),
    [](const ::testing::TestParamInfo<ContinuationCase>& info) { return info.param.name; });

enum class EPlant {
    SYMLINK,     // a symbolic link to a file outside
    HARD_LINK,   // a second name of a file outside
    OTHER_USER,  // a regular file of user nobody
};

struct PlantedCase {
    const char* name;
    const char* planted;  // the storage entry
    EPlant kind;
    const char* why;  // what the ERROR says about it; nullptr: the ring goes on
    int rotatedTo;    // the file that lines 2 and 3 go to when the ring goes on
};

std::ostream& operator<<(std::ostream& stream, const PlantedCase& param)
{
    return stream << param.name;
}

class PlantedEntryTest : public LogFilestreamTest, public ::testing::WithParamInterface<PlantedCase> {};

// file_size 250: line 1 fits behind the start indicator, line 2 rotates into
// the next file, line 3 follows it there. The outside file is named like
// ring file 1, so a link planted on the link's own name makes the ring start
// at file 1: the number is taken from it, never the place. Anything planted
// in a ring file's place is never written to or followed: the ring says so
// once and is off.
TEST_P(PlantedEntryTest, NothingPlantedInTheStorageDirectoryIsWrittenToOrFollowed)
{
    const auto& param = GetParam();
    if (param.kind == EPlant::OTHER_USER && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file of another user";
    }
    const std::string precious = "not for the log\n";
    fs::path victim = root_ / "tarnweld_1.txt";  // named like a ring file, outside the ring
    const fs::path planted = storage_ / param.planted;
    switch (param.kind) {
    case EPlant::SYMLINK:
        WriteFile(victim, precious);
        fs::create_symlink(victim, planted);
        break;
    case EPlant::HARD_LINK:
        WriteFile(victim, precious);
        fs::create_hard_link(victim, planted);
        break;
    case EPlant::OTHER_USER:
        victim = planted;
        WriteFile(victim, precious);
        ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
        break;
    }

    StartPlugin(Settings(250, 3));
    channel_.Publish({Line(1)});
    channel_.Publish({Line(2)});
    channel_.Publish({Line(3)});

    if (param.why != nullptr) {
        const std::string report = capture_.WaitFor("is not a file of the log ring", LogLevel::ERROR);
        EXPECT_NE(report.find("'" + planted.string() + "' is not a file of the log ring: it " + param.why),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("the log ring is off"), std::string::npos) << report;
        channel_.Publish({Line(4)});
        SyncCapture();
        StopPlugin();
        EXPECT_EQ(capture_.Count("is not a file of the log ring", LogLevel::ERROR), 1u) << "reported once";
        // Nothing after the planted entry went anywhere.
        for (int index = 0; index < 3; ++index) {
            const std::string content = ReadFile(RingFile(index));
            EXPECT_EQ(content.find(Text(Line(2))), std::string::npos) << index;
            EXPECT_EQ(content.find(Text(Line(4))), std::string::npos) << index;
        }
    } else {
        const auto file = RingFile(param.rotatedTo);
        ASSERT_TRUE(WaitForText(file, Text(Line(3))));
        EXPECT_EQ(ReadFile(file), Text({Line(2), Line(3)}));
        EXPECT_EQ(LinkTarget(Link()), file.filename().string());
    }
    EXPECT_EQ(ReadFile(victim), precious);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedEntryTest,
    ::testing::Values(PlantedCase{"LinkAsCurrentFile", "tarnweld_0.txt", EPlant::SYMLINK, "is a symbolic link", 0},
                      PlantedCase{"LinkAsNextFile", "tarnweld_1.txt", EPlant::SYMLINK, "is a symbolic link", 0},
                      PlantedCase{"HardLinkAsCurrentFile", "tarnweld_0.txt", EPlant::HARD_LINK,
                                  "has other names (2 links)", 0},
                      PlantedCase{"OtherUsersFileAsNextFile", "tarnweld_1.txt", EPlant::OTHER_USER,
                                  "belongs to another user (uid 65534)", 0},
                      PlantedCase{"TheLink", "tarnweld.log", EPlant::SYMLINK, nullptr, 2},
                      PlantedCase{"LinkUnderConstruction", "tarnweld.log.tmp", EPlant::SYMLINK, nullptr, 1}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

// Without a directory the ring may use there is no ring: one ERROR says why,
// and nothing goes to /tmp or anywhere else.
TEST_F(LogFilestreamTest, WithoutAUsableDirectoryTheRingIsOffAndNothingGoesToTmp)
{
    const std::string marker = "marker of " + root_.filename().string();
    struct SCase {
        const char* name;
        std::function<std::string()> storage;  // the JSON member, empty for none
        const char* error;
    };
    const std::vector<SCase> cases = {
        {"not configured", [] { return std::string(); }, "No log directory configured: 'file_storage_path'"},
        {"not a text", [] { return std::string("\"file_storage_path\": 17, "); },
         "No log directory configured: 'file_storage_path'"},
        {"empty", [] { return std::string("\"file_storage_path\": \"\", "); },
         "No log directory configured: 'file_storage_path'"},
        {"writable by others",
         [this] {
             fs::create_directory(root_ / "shared");
             fs::permissions(root_ / "shared", fs::perms::all | fs::perms::sticky_bit);
             return "\"file_storage_path\": \"" + (root_ / "shared").string() + "\", ";
         },
         "group or other users may write to it (mode 1777)"},
        {"a file",
         [this] {
             WriteFile(root_ / "plain", "");
             return "\"file_storage_path\": \"" + (root_ / "plain").string() + "\", ";
         },
         "it is not a directory"},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        StartPlugin("{\"log-filestream\": {" + sample.storage() +
                    "\"file_size\": 65535, \"number_of_files\": 4, \"log_level\": \"ALL\"}}");
        const std::string off = "; the log ring is off (the hub goes on without it).";
        const std::size_t before = capture_.Count(off, LogLevel::ERROR);
        const std::size_t errors = capture_.Count(sample.error, LogLevel::ERROR);
        EXPECT_TRUE(WaitUntil([&] {
            capture_.WaitFor(off, LogLevel::ERROR);
            return capture_.Count(off, LogLevel::ERROR) > before;
        }));
        EXPECT_EQ(capture_.Count(sample.error, LogLevel::ERROR), errors + 1);
        channel_.Publish({LogEntry("T", marker, LogLevel::ERROR, kTimestamp)});
        SyncCapture();
        StopPlugin();
        for (int index = 0; index < 4; ++index) {
            const fs::path file = fs::path("/tmp") / ("tarnweld_" + std::to_string(index) + ".txt");
            EXPECT_EQ(ReadFile(file).find(marker), std::string::npos) << file;
        }
        EXPECT_FALSE(fs::exists(root_ / "shared" / "tarnweld_0.txt"));
    }
}

// The directory taken away under the running ring: the next file cannot be
// made, which is reported, and nothing goes elsewhere; once the directory is
// back the ring goes on in it.
TEST_F(LogFilestreamTest, AFailedOpenFallsBackNowhere)
{
    StartPlugin(Settings(250, 3));
    channel_.Publish({Line(1)});
    ASSERT_TRUE(WaitForText(RingFile(0), Text(Line(1))));
    fs::remove_all(storage_);

    const std::string marker = "marker of " + root_.filename().string();
    channel_.Publish({LogEntry("T", marker + std::string(100, '.'), LogLevel::INFO, kTimestamp)});
    const std::string report = capture_.WaitFor("Unable to open log file '", LogLevel::ERROR);
    EXPECT_NE(report.find(RingFile(1).string() + "': [ 2 ] No such file or directory"), std::string::npos) << report;
    for (int index = 0; index < 4; ++index) {
        const fs::path file = fs::path("/tmp") / ("tarnweld_" + std::to_string(index) + ".txt");
        EXPECT_EQ(ReadFile(file).find(marker), std::string::npos) << file;
    }

    fs::create_directory(storage_);
    channel_.Publish({Line(2)});
    EXPECT_TRUE(WaitForText(RingFile(1), Text(Line(2))));
}

// A file size limit of the process makes the kernel refuse the write itself.
TEST_F(LogFilestreamTest, AFailedWriteIsReportedOnceAndWritingResumesAfterwards)
{
    StartPlugin(Settings(65535, 2));
    channel_.Publish({Line(1)});
    ASSERT_TRUE(WaitForText(RingFile(0), Text(Line(1))));

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    limited.rlim_cur = static_cast<rlim_t>(fs::file_size(RingFile(0)) + 50);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    for (int i = 2; i <= 4; ++i) {
        channel_.Publish({Line(i)});
    }
    const std::string report = capture_.WaitFor("Unable to write log file '", LogLevel::ERROR);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_NE(report.find("[ 27 ] File too large"), std::string::npos) << report;

    // The size counted is what the file holds, half a line included: the
    // limit of the ring still applies to the real size.
    channel_.Publish({Line(5)});
    ASSERT_TRUE(WaitForText(RingFile(0), Text(Line(5))));
    SyncCapture();
    EXPECT_EQ(capture_.Count("Unable to write log file '", LogLevel::ERROR), 1u) << "reported once";
}

}  // namespace
