// The libnfc reader against an emulated PN532 on a real pty, through the real
// libnfc: what reaches which callback for each kind of target, and that every
// failure ends in the error callback rather than anywhere else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "tarnweld/di-pn532/ReaderInterfaceLibnfc.h"
#include "tarnweld/di-pn532/ReaderLoop.h"
#include "tarnweld/sim/Pn532Emulator.h"

namespace {

using Tarnweld::DeviceInterfaces::PN532::ReaderInterface::ReaderInterfaceLibnfc;
using Tarnweld::DeviceInterfaces::PN532::ReaderInterface::TBytes;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::STarget;

// Seven bytes, the length that the settings demand of an application identifier.
const TBytes kDefaultApplicationId = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// A reader with every callback recorded.
struct SRecordingReader {
    // The callbacks capture this, so a recorder must stay where it was built and is not to be
    // copied or moved. The vectors and the counter have no lock: the tests call the reader and
    // look at the results from the same thread.
    explicit SRecordingReader(const std::string& connection, const TBytes& applicationId = kDefaultApplicationId)
        : reader(connection, applicationId)
    {
        reader.SetMifareCardCallback([this](const TBytes& uid) { cards.push_back(uid); });
        reader.SetMobileApplicationCallback([this](const TBytes& answer) { phones.push_back(answer); });
        reader.SetErrorCallback([this] { ++errors; });
    }
    ReaderInterfaceLibnfc reader;
    std::vector<TBytes> cards;
    std::vector<TBytes> phones;
    int errors = 0;
};

// The rows fix the rule: the text is cut at colons, the first piece must be exactly pn532_uart in
// lower case, and the second piece is the port. A third piece such as a baud rate is ignored.
TEST(ReaderInterfaceLibnfc, SerialPortOfAConnectionString)
{
    const struct {
        const char* connection;
        // No value means that the string names no serial port for this driver, which is different
        // from a port that cannot be opened. "/dev/" is therefore a port here, although starting
        // with it fails in the next test.
        std::optional<std::string> port;
    } cases[] = {
        {"pn532_uart:/dev/ttyS1", "/dev/ttyS1"},
        {"pn532_uart:/dev/", "/dev/"},
        {"pn532_uart::/dev/ttyS1", "/dev/ttyS1"},  // empty pieces are dropped
        {"pn532_uart:/dev/ttyS1:115200", "/dev/ttyS1"},
        {"acr122_usb:/dev/ttyS1", std::nullopt},
        {"pn532_uart", std::nullopt},
        {"pn532_uart:", std::nullopt},
        {"", std::nullopt},
        {"PN532_UART:/dev/ttyS1", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.connection);
        EXPECT_EQ(ReaderInterfaceLibnfc::ExtractSerialPort(row.connection), row.port);
    }
}

// A failed start is told through the error callback and not by an exception, so the test calls
// Start() without a guard and counts.
TEST(ReaderInterfaceLibnfc, AStartThatFailsRunsTheErrorCallbackOnce)
{
    const char* const cases[] = {
        "acr122_usb:/dev/ttyS1",        // another driver
        "pn532_uart",                   // one piece
        "pn532_uart:/dev/",             // the default: a directory, no serial port
        "pn532_uart:/nonexistent/tty",  // no such port
        "pn532_uart:/dev/null",         // no terminal
    };
    for (const char* connection : cases) {
        SCOPED_TRACE(connection);
        // A new recorder for each row, so the count starts at 0 and an error of an earlier row
        // can't be taken for one of this row.
        SRecordingReader recording(connection);
        recording.reader.Start();
        EXPECT_EQ(recording.errors, 1);
        EXPECT_FALSE(recording.reader.IsStarted());
        // A reader that is not started searches nothing and reports nothing.
        recording.reader.SearchTargets();
        EXPECT_EQ(recording.errors, 1);
        // Stopping a reader that never started has to be harmless; an exception here would fail
        // the test.
        recording.reader.Stop();
    }
}

TEST(ReaderInterfaceLibnfc, EachKindOfTargetReachesItsCallback)
{
    // The first answer that makes the reader ask the phone once more. The second answer is then
    // the result.
    const TBytes twoByteContinuation = {0xF2, 0x01};
    // A target lists its UID, its SAK, two more bytes, the first answer and the second answer.
    // Empty braces and std::nullopt both stand for no answer. Rows with SAK 08 and 00 end in the
    // card callback, those with 20 and 60 in the phone callback if the answer has at least four
    // bytes, and SAK 18 in neither.
    const struct {
        const char* name;
        STarget target;
        std::vector<TBytes> cards;
        std::vector<TBytes> phones;
    } cases[] = {
        {"card SAK 08, 7-byte UID",
         {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, 0x08, {0x00, 0x44}, {}, {}},
         {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
         {}},
        {"card SAK 00, 4-byte UID",
         {{0xDE, 0xAD, 0xBE, 0xEF}, 0x00, {0x00, 0x04}, {}, {}},
         {{0xDE, 0xAD, 0xBE, 0xEF}},
         {}},
        {"phone with continuation",
         {{0x08, 0x01, 0x02, 0x03}, 0x20, {0x00, 0x04}, twoByteContinuation, TBytes{0x11, 0x22, 0x33, 0x44, 0x55}},
         {},
         {{0x11, 0x22, 0x33, 0x44, 0x55}}},
        {"phone SAK 60, four-byte answer",
         {{0x08, 0x01, 0x02, 0x03}, 0x60, {0x00, 0x04}, TBytes{0x90, 0x00, 0xAB, 0xCD}, {}},
         {},
         {{0x90, 0x00, 0xAB, 0xCD}}},
        {"phone, three-byte answer",
         {{0x08, 0x01, 0x02, 0x03}, 0x20, {0x00, 0x04}, TBytes{0x01, 0x02, 0x03}, {}},
         {},
         {}},
        {"phone, no answer", {{0x08, 0x01, 0x02, 0x03}, 0x20, {0x00, 0x04}, std::nullopt, {}}, {}, {}},
        // F2 01 and nothing after it: the result stays F2 01, too short.
        {"phone, continuation unanswered",
         {{0x08, 0x01, 0x02, 0x03}, 0x20, {0x00, 0x04}, twoByteContinuation, std::nullopt},
         {},
         {}},
        {"SAK 18", {{0x04, 0x11, 0x22, 0x33}, 0x18, {0x00, 0x02}, {}, {}}, {}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Emulator emulator;
        // The port path is of use only while the emulator is serving, so a failure here ends the
        // test instead of causing misleading errors further down.
        ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
        emulator.PresentTarget(row.target);
        // Declared after the emulator and so destroyed before it: the reader goes while its port
        // still exists.
        SRecordingReader recording("pn532_uart:" + emulator.PortPath());
        recording.reader.Start();
        ASSERT_TRUE(recording.reader.IsStarted());
        recording.reader.SearchTargets();
        EXPECT_EQ(recording.cards, row.cards);
        EXPECT_EQ(recording.phones, row.phones);
        EXPECT_EQ(recording.errors, 0);
        // Tells a target that was found and ignored from one that was never seen. Without this,
        // the rows that expect no callback would also pass if the search had found nothing.
        EXPECT_EQ(emulator.TargetsSelected(), 1u);
    }
}

// The identifier here differs from the default in its first byte, A0 instead of F0, so a reader
// that ignored its constructor argument would fail.
TEST(ReaderInterfaceLibnfc, ThePhoneIsAskedForTheConfiguredApplication)
{
    Emulator emulator;
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    STarget phone;
    phone.uid = {0x08, 0x01, 0x02, 0x03};
    phone.sak = 0x20;
    phone.firstAnswer = TBytes{0xF2, 0x01};
    phone.secondAnswer = TBytes{0x01, 0x02, 0x03, 0x04};
    emulator.PresentTarget(phone);
    const TBytes applicationId = {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01};
    SRecordingReader recording("pn532_uart:" + emulator.PortPath(), applicationId);
    recording.reader.Start();
    recording.reader.SearchTargets();
    // The first exchange is the ISO 7816-4 SELECT by name: the header 00 A4 04 00, the length 07
    // and the seven bytes of the identifier, 12 bytes in all. The second sends the phone's F2 01
    // back unchanged to fetch the rest.
    const std::vector<TBytes> expected = {
        {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01},
        {0xF2, 0x01},
    };
    EXPECT_EQ(emulator.Exchanges(), expected);
    // The result is the second answer alone; the F2 01 before it is not put in front.
    EXPECT_EQ(recording.phones, (std::vector<TBytes>{{0x01, 0x02, 0x03, 0x04}}));
}

// The reader itself doesn't hold back repeated reads, so two searches give two reads of the same
// card. Leaving out repeats is the work of ReaderLoop::TakeRead().
TEST(ReaderInterfaceLibnfc, ACardLeftOnTheReaderIsReadOnEverySearchAndNothingElseIs)
{
    Emulator emulator;
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    SRecordingReader recording("pn532_uart:" + emulator.PortPath());
    recording.reader.Start();
    ASSERT_TRUE(recording.reader.IsStarted());
    recording.reader.SearchTargets();  // nothing there: the search times out quietly
    EXPECT_TRUE(recording.cards.empty());
    emulator.PresentCard({0x01, 0x02, 0x03, 0x04});
    recording.reader.SearchTargets();
    recording.reader.SearchTargets();
    EXPECT_EQ(recording.cards.size(), 2u);
    emulator.RemoveTarget();
    // The count staying at 2 shows that the reader does not report a remembered card once the card
    // is gone.
    recording.reader.SearchTargets();
    EXPECT_EQ(recording.cards.size(), 2u);
    EXPECT_EQ(recording.errors, 0);
}

TEST(ReaderInterfaceLibnfc, AReaderThatDiesOrFallsSilentEndsInTheErrorCallback)
{
    {
        SCOPED_TRACE("dies while started");
        Emulator emulator;
        ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
        SRecordingReader recording("pn532_uart:" + emulator.PortPath());
        recording.reader.Start();
        ASSERT_TRUE(recording.reader.IsStarted());
        // The port goes away after a successful start, so the search is the first call to notice
        // it.
        emulator.Die();
        recording.reader.SearchTargets();
        EXPECT_EQ(recording.errors, 1);
        // The reader is started again cleanly once it was stopped.
        recording.reader.Stop();
        EXPECT_FALSE(recording.reader.IsStarted());
        recording.reader.Start();
        // The counter runs on through the block: one error from the search and one from the second
        // start.
        EXPECT_EQ(recording.errors, 2);  // the port is gone
    }
    {
        SCOPED_TRACE("silent from the start");
        Emulator emulator;
        ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
        // Set before the start, so the port can be opened but the reader's first command gets no
        // reply. The start must then give up with an error instead of waiting forever.
        emulator.SetSilent(true);
        SRecordingReader recording("pn532_uart:" + emulator.PortPath());
        recording.reader.Start();
        EXPECT_EQ(recording.errors, 1);
        EXPECT_FALSE(recording.reader.IsStarted());
    }
}

}  // namespace

// A read holds back the card read, not the reader: with the delays of a
// gateway (select 0 ms, after-success 2000 ms), a second card laid down
// 1.4 s after the first was read and left for 0.9 s is read while it is
// there, within the select delay, the pause after a read and one poll.
TEST(ReaderInterfaceLibnfc, AnotherCardIsReadSoonAfterARead)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    using Tarnweld::DeviceInterfaces::PN532::ReaderLoop;
    Emulator emulator;
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    Tarnweld::DeviceInterfaces::PN532::SReaderSettings settings;
    // With a select delay of 0 the pause after a read is kRepollAfterReadMs, the larger of the
    // two. The 2000 ms are longer than the 1400 ms between the cards, so the second card is
    // reported only if the delay is bound to the UID.
    settings.selectTargetLoopDelayMs = 0;
    settings.afterSuccessReadDelayMs = 2000;
    settings.retryAfterErrorLoopDelayMs = 500;
    ReaderLoop loop(settings, [](const std::string&, Tarnweld::Log::LogLevel::ELogLevel) {});
    ReaderInterfaceLibnfc reader("pn532_uart:" + emulator.PortPath(), kDefaultApplicationId);
    std::mutex mutex;
    std::vector<std::pair<TBytes, Clock::time_point>> reported;
    // Runs on the loop's thread, where every read passes through TakeRead() and is kept only if it
    // is to be reported. The lock is for the test thread, which looks at the list meanwhile.
    reader.SetMifareCardCallback([&](const TBytes& uid) {
        if (loop.TakeRead(uid)) {
            std::lock_guard<std::mutex> lock(mutex);
            reported.emplace_back(uid, Clock::now());
        }
    });
    reader.SetErrorCallback([&] { loop.SetState(Tarnweld::DeviceInterfaces::PN532::ReaderLoopState::Error); });
    // Returns a copy made under the lock, so the caller can go through it while the loop's thread
    // adds more.
    const auto reports = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    };
    std::atomic<bool> alive{true};
    // The callbacks are set before the thread starts, so they need no lock of their own.
    std::thread thread([&] { loop.Run(reader, [&] { return alive.load(); }); });

    const TBytes first = {0x04, 0x11, 0x22, 0x33};
    const TBytes second = {0x04, 0x44, 0x55, 0x66};
    emulator.PresentCard(first);
    // Bounds the wait, so that a card that is never read fails the test instead of hanging it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (reports().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(reports().size(), 1u);
    const auto firstRead = reports()[0].second;
    // The card lies there for another 200 ms, time in which a repeated read must not be reported.
    std::this_thread::sleep_for(milliseconds(200));
    emulator.RemoveTarget();
    // Counted from the first read and not from now, so the time already slept doesn't shift the
    // moment the second card arrives.
    std::this_thread::sleep_until(firstRead + milliseconds(1400));
    emulator.PresentCard(second);
    const auto laid = Clock::now();
    std::this_thread::sleep_until(laid + milliseconds(900));
    emulator.RemoveTarget();
    // The flag ends the loop at its next check, and Stop() wakes it from a pause it may be in. The
    // join makes sure that nothing is added after the final copy.
    alive = false;
    loop.Stop();
    thread.join();

    const auto all = reports();
    ASSERT_EQ(all.size(), 2u);  // the first card once, however long it lay there
    EXPECT_EQ(all[1].first, second);
    const auto after = std::chrono::duration_cast<milliseconds>(all[1].second - laid);
    // One poll of libnfc without a card lasts about 350 ms.
    EXPECT_LT(after, milliseconds(ReaderLoop::kRepollAfterReadMs + 350)) << after.count() << " ms";
    std::printf("[ measured ] second card read %lld ms after it was laid down\n",
                static_cast<long long>(after.count()));
}
