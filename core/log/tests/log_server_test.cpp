#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/LogServer.h"
#include "tarnweld/ipc/Base.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/ipc/Sockets.h"

using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using Tarnweld::Log::LogServer;
using Tarnweld::Protocols::ProtocolV1;
using namespace Tarnweld::Socket::ZMQ;
using TarnweldTest::DecodeEntries;
using TarnweldTest::HostBytes;

namespace {

// Serves as client name and as message of a probe. A test entry must not use it as its client, or
// the helpers would drop that entry as well.
constexpr const char* kProbe = "probe";

// All entries go through one protocol object, so they leave as a single message, in the order
// given.
std::string Frame(const std::vector<LogEntry>& entries)
{
    ProtocolV1 protocol;
    for (const LogEntry& entry : entries) {
        protocol << entry;
    }
    return static_cast<std::string>(protocol);
}

// std::getline removes the line break, so it is put back to let tests compare whole printed lines.
// A last line without a break gets one too: "a\nb" becomes "a\n" and "b\n".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

bool IsProbe(const LogEntry& entry)
{
    return entry.GetClient() == kProbe;
}

// A server between a test publisher (the hub's in-process log input) and a
// test subscriber (a consumer of the publish channel), printing into a buffer.
class LogServerTest : public ::testing::Test {
protected:
    void SetUp() override { Start(output_); }

    void Start(std::ostream& output)
    {
        const std::string inputName = TarnweldTest::UniqueInprocName("log-input");
        const std::string publishAddress = "ipc://" + TarnweldTest::UniqueIpcName("log-publish");
        input_ = std::make_unique<Publish>(PathInproc(inputName, true));
        server_ = std::make_unique<LogServer>("inproc://" + inputName, publishAddress, output);
        consumer_ = std::make_unique<Subscribe>(PathFromString(publishAddress, false));
        WaitUntilConnected();
    }

    // Both subscriptions take a moment to arrive: feed probes until one has
    // gone all the way through. Probes still on their way are filtered out.
    void WaitUntilConnected()
    {
        // With 150 ms for each receive, the 50 attempts give up after about 7.5 seconds.
        consumer_->SetTimeout(150);
        for (int attempt = 0; attempt < 50; ++attempt) {
            // A new probe goes out in each round, because a ZeroMQ publisher drops messages for
            // which no subscription has arrived yet.
            input_->Send(Frame({LogEntry(kProbe, kProbe, LogLevel::TRACE, 0)}));
            if (!consumer_->Receive().empty()) {
                return;
            }
        }
        // A fatal failure raised during SetUp() keeps GoogleTest from running the test body.
        FAIL() << "log server never passed an entry through";
    }

    // Published entries that are not probes, until count have arrived.
    std::vector<LogEntry> ReceiveEntries(std::size_t count, std::vector<std::size_t>* batchSizes = nullptr)
    {
        std::vector<LogEntry> entries;
        consumer_->SetTimeout(100);
        // At 100 ms a receive, silence ends the wait after about 5 seconds with fewer than count
        // entries, so callers check the size before indexing. There can also be more than count,
        // since a frame is always taken whole.
        for (int attempt = 0; attempt < 50 && entries.size() < count; ++attempt) {
            const std::string frame = consumer_->Receive();
            if (frame.empty()) {
                continue;
            }
            std::size_t batch = 0;
            for (const LogEntry& entry : DecodeEntries(frame)) {
                if (!IsProbe(entry)) {
                    entries.push_back(entry);
                    ++batch;
                }
            }
            // A frame that held nothing but probes adds no batch size, so stray probes do not
            // disturb a test that checks the batching.
            if (batchSizes != nullptr && batch > 0) {
                batchSizes->push_back(batch);
            }
        }
        return entries;
    }

    // Printed lines that are not probes, once count of them are there.
    std::vector<std::string> PrintedLines(std::size_t count)
    {
        std::vector<std::string> lines;
        // The result of the wait is ignored: on a timeout the caller gets the lines found so far
        // and its own comparison fails. A count of 0 is met at the first check and gives a plain
        // snapshot.
        TarnweldTest::WaitFor([&] {
            // Each check parses the whole text again, so the lines of the previous check have to
            // go first.
            lines.clear();
            for (const std::string& line : Lines(text_.Text())) {
                // The tabs and the colon tie the match to the client column, so an entry that
                // merely mentions the word in its message is kept.
                if (line.find(std::string("\tprobe:\t")) == std::string::npos) {
                    lines.push_back(line);
                }
            }
            return lines.size() >= count;
        });
        return lines;
    }

    // Members are destroyed in reverse order, so the server goes before the stream it prints to,
    // and the stream before its buffer. Keep these two declared ahead of server_.
    TarnweldTest::LockedTextBuffer text_;
    std::ostream output_{&text_};
    std::unique_ptr<Publish> input_;
    std::unique_ptr<LogServer> server_;
    std::unique_ptr<Subscribe> consumer_;
};

}  // namespace

TEST_F(LogServerTest, PrintsAndRepublishesEveryEntryInArrivalOrder)
{
    // The third entry has a level of 9, which prints as NONE but must come back from the publish
    // channel unchanged. Its empty message must still give a full line, and %MESSAGE% has to pass
    // through as ordinary text.
    const std::vector<LogEntry> sent = {
        LogEntry("app-tna", "Loader: x", LogLevel::INFO, 42),
        LogEntry("di-pn532", "tag %MESSAGE% read", LogLevel::ERROR, 43),
        LogEntry("Ubus", "", static_cast<LogLevel::ELogLevel>(9), 44),
        LogEntry("app-tna", "last", LogLevel::FATAL, 45),
    };
    // Two entries in one message, an event in between that is skipped, then
    // one message per entry.
    ProtocolV1 mixed;
    mixed << sent[0];
    mixed.AppendBinaryBuffer("CTarnweldCoreEvent", Tarnweld::BinaryBuffer());
    mixed << sent[1];
    input_->Send(static_cast<std::string>(mixed));
    input_->Send(Frame({sent[2]}));
    input_->Send(Frame({sent[3]}));

    const std::vector<std::string> expectedLines = {
        "[ INFO ]\t42\tapp-tna:\tLoader: x\n",
        "[ ERROR ]\t43\tdi-pn532:\ttag %MESSAGE% read\n",
        "[ NONE ]\t44\tUbus:\t\n",
        "[ FATAL ]\t45\tapp-tna:\tlast\n",
    };
    EXPECT_EQ(PrintedLines(expectedLines.size()), expectedLines);

    // The entries may be spread over several frames. ReceiveEntries() joins them, so this checks
    // their order and content, not the batching.
    const std::vector<LogEntry> received = ReceiveEntries(sent.size());
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(received[index].GetClient(), sent[index].GetClient());
        EXPECT_EQ(received[index].GetMessage(), sent[index].GetMessage());
        EXPECT_EQ(received[index].GetLogLevel(), sent[index].GetLogLevel());
        EXPECT_EQ(received[index].GetTimestamp(), sent[index].GetTimestamp());
    }
}

TEST_F(LogServerTest, EntriesOfOneIntervalLeaveAsOneMessage)
{
    // Both entries share one input message, so a flush cannot fall between two separate sends.
    input_->Send(Frame({LogEntry("c", "one", LogLevel::INFO, 1), LogEntry("c", "two", LogLevel::INFO, 2)}));
    std::vector<std::size_t> batches;
    const std::vector<LogEntry> received = ReceiveEntries(2, &batches);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].GetMessage(), "one");
    EXPECT_EQ(received[1].GetMessage(), "two");
    // The braces make a list with the single element 2, not two zero elements: one frame carried
    // both entries.
    EXPECT_EQ(batches, std::vector<std::size_t>{2});
}

TEST_F(LogServerTest, IdleServerPublishesNothing)
{
    // The probes drain within a few intervals; after that nothing arrives.
    consumer_->SetTimeout(5 * LogServer::kFlushIntervalMs);
    // Each receive waits for five flush intervals, so an empty result means that several flushes
    // passed without a frame.
    int frames = 0;
    while (!consumer_->Receive().empty()) {
        // The counter rises before the comparison, so up to 19 leftover frames are accepted and
        // the 20th fails the test.
        ASSERT_LT(++frames, 20) << "the server keeps publishing with nothing to say";
    }
}

TEST_F(LogServerTest, OwnEntriesTravelLikeAllOthers)
{
    server_->Log("server side", LogLevel::WARN);
    const std::vector<std::string> lines = PrintedLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The timestamp between level and client is not known in advance, so the parts on either side
    // of it are matched separately.
    EXPECT_NE(lines[0].find("[ WARN ]\t"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\tTarnweldLogServer:\tserver side\n"), std::string::npos) << lines[0];
    const std::vector<LogEntry> received = ReceiveEntries(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].GetClient(), "TarnweldLogServer");
}

// The hub's -l option: fewer lines in the system log, every entry still
// published for the log ring and the other subscribers.
TEST_F(LogServerTest, OutputLevelLimitsPrintedLinesNotPublishedEntries)
{
    server_->SetOutputLevel(LogLevel::WARN);
    input_->Send(Frame({LogEntry("c", "debug", LogLevel::DEBUG, 1), LogEntry("c", "info", LogLevel::INFO, 2),
                        LogEntry("c", "warn", LogLevel::WARN, 3), LogEntry("c", "fatal", LogLevel::FATAL, 4)}));
    EXPECT_EQ(ReceiveEntries(4).size(), 4u);
    const std::vector<std::string> expected = {"[ WARN ]\t3\tc:\twarn\n", "[ FATAL ]\t4\tc:\tfatal\n"};
    EXPECT_EQ(PrintedLines(2), expected);
}

// Whatever arrives on the input, the server reports it and keeps serving.
TEST_F(LogServerTest, SurvivesBadFrames)
{
    const std::string header = std::string(1, '\x05') + HostBytes(ProtocolV1::kMagic, 4);
    const std::string logType = std::string(1, '\x05') + HostBytes(0x01F5E65D, 4);
    const struct {
        const char* name;
        std::string frame;
        const char* error;  // the ERROR entry expected, empty for none
    } cases[] = {
        {"plain text", "OK", "incompatible message received"},
        {"empty frame", "", "timeout occured on receive"},
        {"magic in the wrong byte order", std::string("\x05\x31\x56\x50\x00\x05\x00\x50\x56\x31", 10),
         "incompatible message received"},
        {"header only", header, ""},
        {"type id without payload", header + logType, ""},
        {"payload longer than the frame", header + logType + "\x01" + HostBytes(0xFFFFFFFF, 4) + "abc", ""},
        {"unknown tags", header + std::string("\xEE\xEE\xEE", 3), ""},
        {"foreign type", header + std::string(1, '\x05') + HostBytes(7, 4) + "\x01" + HostBytes(0, 4), ""},
    };
    // Comes to 3 with the cases above: plain text, empty frame and wrong byte order. Counting them
    // here keeps the final check right when a case is added.
    std::size_t errors = 0;
    for (const auto& c : cases) {
        input_->Send(c.frame);
        errors += c.error[0] != '\0' ? 1 : 0;
    }
    // Sent last on the same socket, so its printed line shows that the server has got past every
    // frame before it.
    input_->Send(Frame({LogEntry("c", "still serving", LogLevel::INFO, 7)}));

    std::vector<std::string> lines;
    ASSERT_TRUE(TarnweldTest::WaitFor([&] {
        // Zero makes the inner call return at once with a snapshot, and the outer wait does the
        // repeating until the valid entry is the last line.
        lines = PrintedLines(0);
        return !lines.empty() && lines.back() == "[ INFO ]\t7\tc:\tstill serving\n";
    })) << text_.Text();

    std::size_t reported = 0;
    for (const auto& c : cases) {
        if (c.error[0] == '\0') {
            continue;
        }
        const std::string expected = std::string("\tTarnweldLogServer:\t[ EXCEPTION ] ProtocolV1: ") + c.error + "\n";
        for (const std::string& line : lines) {
            // A start position of 0 lets rfind match only at the beginning of the line. The break
            // counts a case once, however many lines carry its text.
            if (line.rfind("[ ERROR ]\t", 0) == 0 && line.find(expected) != std::string::npos) {
                ++reported;
                break;
            }
        }
    }
    EXPECT_EQ(reported, errors) << text_.Text();
}

// More than a subscriber in another process accepts (1 MiB a message) pending
// at once: three thousand entries of 1000 bytes and one of 2 MiB arrive in one
// flush interval. They leave in messages of at most 1 MiB each, in order; the
// oversized one is cut with a note of its size, and the server's ERROR about
// it follows it.
TEST_F(LogServerTest, PendingBeyondTheMessageLimitLeavesInPiecesAndACutEntryIsReported)
{
    constexpr std::size_t kLimit = static_cast<std::size_t>(kMaxMessageSize);
    ProtocolV1 burst;
    constexpr int kEntries = 3000;
    for (int index = 0; index < kEntries; ++index) {
        std::string message = "entry " + std::to_string(index) + " ";
        message.resize(1000, '.');
        burst << LogEntry("burst", message, LogLevel::INFO, index);
    }
    burst << LogEntry("huge", std::string(2 * kLimit, 'h'), LogLevel::WARN, 9);
    burst << LogEntry("burst", "after the huge one", LogLevel::INFO, 10);
    input_->Send(static_cast<std::string>(burst));

    std::vector<LogEntry> received;
    std::size_t frames = 0;
    std::size_t largest = 0;
    consumer_->SetTimeout(200);
    for (int attempt = 0; attempt < 100 && (received.empty() || received.back().GetMessage() != "after the huge one");
         ++attempt) {
        const std::string frame = consumer_->Receive();
        if (frame.empty()) {
            continue;
        }
        ++frames;
        largest = std::max(largest, frame.size());
        for (const LogEntry& entry : DecodeEntries(frame)) {
            if (!IsProbe(entry)) {
                received.push_back(entry);
            }
        }
    }
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kEntries) + 3) << frames << " frames";
    EXPECT_GE(frames, 4u);
    EXPECT_LE(largest, kLimit);
    for (int index = 0; index < kEntries; ++index) {
        ASSERT_EQ(received[index].GetMessage().rfind("entry " + std::to_string(index) + " ", 0), 0u) << index;
    }
    const LogEntry& cut = received[kEntries];
    EXPECT_EQ(cut.GetClient(), "huge");
    EXPECT_EQ(cut.GetLogLevel(), LogLevel::WARN);
    EXPECT_LT(cut.GetMessage().size(), kLimit);
    EXPECT_EQ(cut.GetMessage().rfind(std::string(1000, 'h'), 0), 0u);
    EXPECT_NE(cut.GetMessage().find(" [cut: "), std::string::npos);
    const LogEntry& report = received[kEntries + 1];
    EXPECT_EQ(report.GetClient(), "TarnweldLogServer");
    EXPECT_EQ(report.GetLogLevel(), LogLevel::ERROR);
    EXPECT_EQ(report.GetMessage().rfind("A log entry of huge of ", 0), 0u) << report.GetMessage();
    EXPECT_NE(report.GetMessage().find("does not fit a message of the log publish channel (at most 1048576 bytes)"),
              std::string::npos)
        << report.GetMessage();
    EXPECT_EQ(received[kEntries + 2].GetMessage(), "after the huge one");

    // Printed the same way, the report included.
    const std::string printed = text_.Text();
    EXPECT_NE(printed.find("\tTarnweldLogServer:\tA log entry of huge of "), std::string::npos);
    EXPECT_NE(printed.find("\tburst:\tafter the huge one\n"), std::string::npos);
}

TEST(LogServer, PrintsOnStandardOutputByDefault)
{
    const std::string inputName = TarnweldTest::UniqueInprocName("log-input");
    Publish input(PathInproc(inputName, true));
    // The capture begins before the server exists, and the inner scope destroys the server before
    // Restore(), so its whole output lands in the capture.
    TarnweldTest::StdoutCapture capture;
    {
        LogServer server("inproc://" + inputName, "ipc://" + TarnweldTest::UniqueIpcName("log-publish"));
        server.Log("to stdout", LogLevel::INFO);
        ASSERT_TRUE(TarnweldTest::WaitFor([&] { return !capture.Text().empty(); }));
    }
    capture.Restore();
    const std::string text = capture.Text();
    EXPECT_EQ(text.rfind("[ INFO ]\t", 0), 0u) << text;
    EXPECT_NE(text.find("\tTarnweldLogServer:\tto stdout\n"), std::string::npos) << text;
}

// The hub's own addresses: the in-process input and the fixed publish file
// in the runtime directory, used in a network namespace and a runtime
// directory of this test's own.
TEST(LogServer, DefaultAddresses)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    Publish input(PathInproc("core/log/input", true));
    LogServer server;
    const char* directory = std::getenv("TARNWELD_RUNTIME_DIR");
    ASSERT_NE(directory, nullptr);
    Subscribe consumer(PathIpc(std::string(directory) + "/core.log.publish", false));
    consumer.SetTimeout(150);
    std::string frame;
    for (int attempt = 0; attempt < 50 && frame.empty(); ++attempt) {
        input.Send(Frame({LogEntry("c", "fixed", LogLevel::INFO, 1)}));
        frame = consumer.Receive();
    }
    const std::vector<LogEntry> entries = DecodeEntries(frame);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].GetMessage(), "fixed");
}
