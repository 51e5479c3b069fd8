// A real tarnweld-core loads the PN532 reader module and a watching
// application; the reader is an emulated PN532 on a pty, which the module's
// real libnfc drives. Cards, phones and a target of another kind are put on
// the reader, the reader is unplugged and plugged in again, and the module is
// stopped in the middle of a long pause.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/HubProcess.h"
#include "tarnweld/sim/Pn532Emulator.h"

namespace {

const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork();

using std::chrono::milliseconds;
using std::chrono::seconds;
using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::STarget;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

std::string Line(const std::string& client, const std::string& message)
{
    return "\t" + client + ":\t" + message + "\n";
}

// What the watching application logs for one read.
std::string Read(const std::string& hex)
{
    return Line("reader-watch", "read pn532_read " + hex);
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Waits until the output holds the text at least count times.
bool WaitForCount(HubProcess& hub, const std::string& text, std::size_t count, milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (Count(hub.Output(), text) < count) {
        if (Clock::now() > deadline || !hub.IsRunning()) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The whole line of the output that holds the text.
std::string LineWith(HubProcess& hub, const std::string& text)
{
    const std::string output = hub.Output();
    const auto at = output.find(text);
    if (at == std::string::npos) {
        return {};
    }
    const auto begin = output.rfind('\n', at);
    const auto end = output.find('\n', at);
    return output.substr(begin == std::string::npos ? 0 : begin + 1,
                         end - (begin == std::string::npos ? 0 : begin + 1));
}

std::string HubConfig(const TemporaryDirectory& directory, const std::string& moduleConfig)
{
    return directory.Write("tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                                    R"(","list":[{"module":"e2e-pn532-watch.so"},)"
                                                    R"({"module":"di-pn532.so","config":")" +
                                                    directory.Write("di-pn532.cfg", moduleConfig) + R"("}]}})");
}

void StopHub(HubProcess& hub)
{
    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(seconds(40))) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(hub.Output().find("[ FATAL ]"), std::string::npos) << hub.Output();
    EXPECT_EQ(hub.Errors().find("runtime error"), std::string::npos) << hub.Errors();
    EXPECT_EQ(hub.Errors().find("AddressSanitizer"), std::string::npos) << hub.Errors();
}

TEST(Pn532Reader, ReadsCardsAndPhonesAndSurvivesAnUnpluggedReader)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const std::string port = (directory.Path() / "reader").string();
    auto emulator = std::make_unique<Emulator>(port);
    ASSERT_TRUE(emulator->IsServing()) << emulator->Error();
    const std::string config = HubConfig(directory, R"({"di-pn532": {"connection_string": "pn532_uart:)" + port +
                                                        R"(", "application_id": "F0010203040506",)"
                                                        R"( "select_target_loop_delay_ms": 0,)"
                                                        R"( "after_success_read_delay_ms": 500,)"
                                                        R"( "retry_after_error_loop_delay_ms": 500}})");
    HubProcess hub({"-c", config});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();
    for (const std::string& setting :
         {"Using 'connection_string' pn532_uart:" + port,
          std::string("Using 'application_id': 0xF0010203040506 length: 7"),
          std::string("Using 'select_target_loop_delay_ms' 0"), std::string("Using 'after_success_read_delay_ms' 500"),
          std::string("Using 'retry_after_error_loop_delay_ms' 500")}) {
        EXPECT_TRUE(hub.WaitForOutput(Line("di-pn532", setting), seconds(5))) << setting;
    }

    {
        SCOPED_TRACE("a card, left on the reader");
        emulator->PresentCard({0x04, 0xA1, 0xB2, 0xC3});
        // Reported again after every after-success delay, never sooner.
        ASSERT_TRUE(WaitForCount(hub, Read("04A1B2C3"), 1, seconds(10))) << hub.Output();
        const auto firstReport = Clock::now();
        ASSERT_TRUE(WaitForCount(hub, Read("04A1B2C3"), 3, seconds(10))) << hub.Output();
        EXPECT_GE(Clock::now() - firstReport, milliseconds(2 * 500 - 60));
        const auto selections = emulator->SelectionTimes();
        ASSERT_GE(selections.size(), 3u);
        // Meanwhile the reader keeps looking (another card would be read at
        // once), but not without a pause: the reader's first answer may also
        // have gone to a selection that libnfc had already given up on; from
        // the second on, every one follows a read and the 100 ms pause after it.
        for (std::size_t index = 2; index < selections.size(); ++index) {
            EXPECT_GE(selections[index] - selections[index - 1], milliseconds(95)) << index;
        }
        // The identifier is personal data: its dump is a DEBUG line only.
        const std::string dump = LineWith(hub, "ReaderInterfaceReadCallback UID: 0x04A1B2C3 length: 4");
        EXPECT_EQ(dump.rfind("[ DEBUG ]", 0), 0u) << dump;
        emulator->RemoveTarget();
    }
    {
        SCOPED_TRACE("a phone that asks for the continuation");
        STarget phone;
        phone.uid = {0x08, 0x11, 0x22, 0x33};
        phone.sak = 0x20;
        phone.firstAnswer = TBytes{0xF2, 0x01};
        phone.secondAnswer = TBytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        emulator->PresentTarget(phone);
        ASSERT_TRUE(hub.WaitForOutput(Read("11223344556677"), seconds(10))) << hub.Output();
        EXPECT_EQ(Count(hub.Output(), Read("F201")), 0u);
        emulator->RemoveTarget();
    }
    {
        SCOPED_TRACE("targets that are not reported");
        STarget shortPhone;
        shortPhone.uid = {0x08, 0x44, 0x55, 0x66};
        shortPhone.sak = 0x60;
        shortPhone.firstAnswer = TBytes{0x01, 0x02, 0x03};
        STarget other;
        other.uid = {0x04, 0x18, 0x18, 0x18};
        other.sak = 0x18;
        other.atqa[1] = 0x02;
        for (const auto& target : {shortPhone, other}) {
            const std::size_t selected = emulator->TargetsSelected();
            emulator->PresentTarget(target);
            // Selected twice: the first was handled before the second began.
            ASSERT_TRUE(emulator->WaitForSelections(selected + 2, 5000));
            emulator->RemoveTarget();
        }
        EXPECT_TRUE(hub.WaitForOutput(Line("ReaderInterface", "SAK not handled"), seconds(2)));
        // libnfc's own description of the target.
        EXPECT_TRUE(hub.WaitForOutput("ISO/IEC 14443A (106 kbps) target:", seconds(2))) << hub.Output();
        EXPECT_TRUE(hub.WaitForOutput("SAK (SEL_RES): 18", seconds(2))) << hub.Output();
        // It names the UID: a DEBUG entry, like the card's dump.
        const std::string description = LineWith(hub, "ISO/IEC 14443A (106 kbps) target:");
        EXPECT_EQ(description.rfind("[ DEBUG ]", 0), 0u) << description;
        const std::string output = hub.Output();
        EXPECT_EQ(Count(output, Read("010203")), 0u);
        EXPECT_EQ(Count(output, Read("04181818")), 0u);
        EXPECT_EQ(Count(output, "Reader interface error"), 0u);
    }
    {
        SCOPED_TRACE("the reader unplugged, then plugged in again");
        emulator->Die();
        // The reader is restarted every retry delay and fails each time.
        ASSERT_TRUE(WaitForCount(hub, Line("di-pn532", "Reader interface error"), 3, seconds(10))) << hub.Output();
        EXPECT_TRUE(hub.WaitForOutput(Line("ReaderInterface", "Failed to open serial port to clear flag"), seconds(1)));
        emulator = std::make_unique<Emulator>(port);
        ASSERT_TRUE(emulator->IsServing()) << emulator->Error();
        emulator->PresentCard({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10});
        ASSERT_TRUE(hub.WaitForOutput(Read("0A0B0C0D0E0F10"), seconds(10))) << hub.Output();
    }
    StopHub(hub);
}

TEST(Pn532Reader, WaitsForItsPortAndStopsAtOnceDuringALongPause)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    TemporaryDirectory directory;
    const std::string port = (directory.Path() / "reader").string();
    // The port is not there yet, and one delay is not a whole number.
    const std::string config = HubConfig(directory, R"({"di-pn532": {"connection_string": "pn532_uart:)" + port +
                                                        R"(", "select_target_loop_delay_ms": 2.5,)"
                                                        R"( "after_success_read_delay_ms": 10000,)"
                                                        R"( "retry_after_error_loop_delay_ms": 500}})");
    HubProcess hub({"-c", config});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();
    EXPECT_TRUE(hub.WaitForOutput(
        Line("di-pn532", "Can't load 'select_target_loop_delay_ms' from config. Using default [200]"), seconds(5)));
    EXPECT_TRUE(hub.WaitForOutput(Line("di-pn532",
                                       "Can't load 'application_id' from config. Using default: "
                                       "0xF0010203040506 length: 7"),
                                  seconds(5)));
    ASSERT_TRUE(WaitForCount(hub, Line("di-pn532", "Reader interface error"), 2, seconds(10))) << hub.Output();

    Emulator emulator(port);
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    emulator.PresentCard({0x04, 0x55, 0x66, 0x77});
    ASSERT_TRUE(hub.WaitForOutput(Read("04556677"), seconds(10))) << hub.Output();

    // The reader now sleeps 10 s after the read; the stop must not wait it out.
    std::this_thread::sleep_for(milliseconds(300));
    const auto stopped = Clock::now();
    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForOutput(Line("di-pn532", "Reader thread stopped"), seconds(10))) << hub.Output();
    EXPECT_LT(Clock::now() - stopped, seconds(2));
    EXPECT_LT(hub.Output().find(Line("di-pn532", "PN532 DI stopped")),
              hub.Output().find(Line("di-pn532", "Reader thread stopped")));
    EXPECT_EQ(Count(hub.Output(), Read("04556677")), 1u);
    StopHub(hub);
}

}  // namespace
