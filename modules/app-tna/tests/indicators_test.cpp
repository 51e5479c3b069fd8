/*
 * Tests the buzzer, the LEDs, the indicators that run both in the background, and the direct call
 * of the bus client. A FIFO takes the place of the GPIO value file and a callback takes the place
 * of the hub; both record what arrives together with the time, and the tests compare order, values
 * and times. Recording happens on other threads, so buzzer tests wait for the expected number of
 * values before they look. Times are mostly checked against lower bounds, because a busy machine
 * can delay an event but not hasten it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "TnaTestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/tna/Buzzer.h"
#include "tarnweld/tna/BusLeds.h"
#include "tarnweld/tna/GPIO.h"
#include "tarnweld/tna/Indicators.h"
#include "tarnweld/tna/Led.h"

using namespace Tarnweld::Applications::TNA;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kBuzzerLine = "corvane:buzzer:enable";

// The cast cuts off fractions, so 59.9 ms counts as 59 and a lower bound is not met by rounding
// up.
long Ms(Clock::duration duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// A sysfs-shaped GPIO directory whose value file is a FIFO, so that every
// value the buzzer writes is seen in order with the time it arrived.
class GpioLine {
public:
    // The read end is open before a writer comes, so opening the FIFO for writing does not block
    // and writing does not raise SIGPIPE. Being non-blocking, the read end opens without a writer,
    // and the thread keeps coming back to look at stop_.
    GpioLine()
    {
        fs::create_directory(temp_.Path() / kBuzzerLine);
        const auto value = temp_.Path() / kBuzzerLine / "value";
        ::mkfifo(value.c_str(), 0600);
        fd_ = ::open(value.c_str(), O_RDONLY | O_NONBLOCK);
        reader_ = std::thread([this] { Read(); });
    }
    // The thread uses the descriptor until it has seen stop_, so it must be joined before the
    // descriptor is closed.
    ~GpioLine()
    {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    // Ends in a slash because the line name is appended directly: root, name, then "/value".
    std::string Root() const { return temp_.Path().string() + "/"; }

    struct SWrite {
        char value;
        Clock::time_point at;
    };
    std::vector<SWrite> Writes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    std::string Values()
    {
        std::string values;
        for (const auto& write : Writes()) {
            values.push_back(write.value);
        }
        return values;
    }
    bool WaitForValues(std::size_t count)
    {
        return TnaTest::WaitFor([&] { return Writes().size() >= count; });
    }

private:
    void Read()
    {
        while (!stop_) {
            char buffer[16];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            // Characters fetched by one read share this time. If "1" and "0" are picked up
            // together, the beep between them measures 0 ms, so beep lengths are better measured
            // from the start of the call.
            const auto now = Clock::now();
            if (count > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (ssize_t index = 0; index < count; ++index) {
                    writes_.push_back({buffer[index], now});
                }
            } else {
                // The read gives 0 while no writer has the FIFO open, and -1 while one has it open
                // but has written nothing. Both only mean that there is nothing yet.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    Tarnweld::Testing::TemporaryDirectory temp_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SWrite> writes_;
    std::thread reader_;
};

class TnaBuzzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        buzzer_.SetGPIORoot(line_.Root());
        buzzer_.SetBuzzerLogClient(log_);
    }
    // Plays the signal; returns how long the caller was held.
    long Play(const Buzzer::TSignal& signal)
    {
        const auto start = Clock::now();
        buzzer_.SendBuzzerSignal(signal);
        return Ms(Clock::now() - start);
    }

    // Declared before buzzer_ and so destroyed after it: the FIFO keeps its reader for as long as
    // the buzzer exists.
    GpioLine line_;
    std::shared_ptr<TnaTest::RecordingLog> log_ = std::make_shared<TnaTest::RecordingLog>();
    Buzzer buzzer_;
};

TEST(TnaGpioExceptions, TextsNameThePath)
{
    using namespace gpio;
    EXPECT_STREQ(OpenGPIOException("/p").what(), "Failed to open GPIO file, GPIO: /p");
    EXPECT_STREQ(ReadGPIOException("/p").what(), "Failed to read from GPIO file, GPIO: /p");
    EXPECT_STREQ(WriteGPIOException("/p").what(), "Failed to write to GPIO file, GPIO: /p");
    // With an empty path the text stops before the ", GPIO: " part.
    EXPECT_STREQ(WriteGPIOException("").what(), "Failed to write to GPIO file");
    EXPECT_EQ(GPIO::GetGPIOFullPath(kBuzzerLine), "/sys/class/gpio/corvane:buzzer:enable/value");
}

TEST(TnaGpioExceptions, OpenAndWriteFailuresThrow)
{
    Tarnweld::Testing::TemporaryDirectory temp;
    const std::string root = temp.Path().string() + "/";
    try {
        gpio::GPIO line("missing", root);
        ADD_FAILURE() << "opened a missing line";
    } catch (const gpio::OpenGPIOException& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to open GPIO file, GPIO: " + root + "missing/value");
    }
    // A line whose writes fail: every write to /dev/full does.
    fs::create_directory(temp.Path() / "full");
    fs::create_symlink("/dev/full", temp.Path() / "full" / "value");
    // Opening has to succeed here; an exception from the constructor would escape the
    // EXPECT_THROW, which covers only the write.
    gpio::GPIO full("full", root);
    EXPECT_THROW(full.Write(true), gpio::WriteGPIOException);

    // A regular file takes the single character, no line break.
    fs::create_directory(temp.Path() / "plain");
    {
        std::ofstream(temp.Path() / "plain" / "value") << "0";
    }
    gpio::GPIO("plain", root).Write(true);
    std::ifstream in(temp.Path() / "plain" / "value");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "1");
}

TEST_F(TnaBuzzerTest, ShortBeepSoundsAndPausesSixtyMs)
{
    const auto start = Clock::now();
    const long held = Play({Buzzer::kShortBeepMs});
    // The reader thread may lag behind the call, so writes[1] may be used only once two values are
    // known to be there.
    ASSERT_TRUE(line_.WaitForValues(2));
    const auto writes = line_.Writes();
    EXPECT_EQ(line_.Values(), "10");
    // The reader may see a write late but never early: the "0" cannot come
    // before the beep's length has passed since the call.
    EXPECT_GE(Ms(writes[1].at - start), Buzzer::kShortBeepMs);
    // The caller is held for the 60 ms beep and for a pause of the same length after it.
    EXPECT_GE(held, 120);
    EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(TnaBuzzerTest, SignalsPlayInOrderAndNeverOverlap)
{
    // Each duration puts "10" on the line, and the minimum is twice the sum, as a pause of equal
    // length follows each beep: two beeps of 60 ms make 240. A negative duration still gives its
    // "10" but takes no time, so {-5, 20} needs 2 x 20 = 40.
    const struct {
        Buzzer::TSignal signal;
        std::string values;
        long minimumMs;
    } cases[] = {
        {{Buzzer::kShortBeepMs, Buzzer::kShortBeepMs}, "1010", 240},
        {{0}, "10", 0},
        {{-5, 20}, "1010", 40},
        {{}, "", 0},
    };
    // The line is not cleared between cases, so this counts all values so far: 4, 6, 10 and 10.
    // The third case therefore compares the text from index 6 on.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        const long held = Play(c.signal);
        seen += c.values.size();
        ASSERT_TRUE(line_.WaitForValues(seen));
        EXPECT_EQ(line_.Values().substr(seen - c.values.size()), c.values);
        EXPECT_GE(held, c.minimumMs);
    }

    // Two callers at once: the second waits for the whole first signal.
    const auto before = line_.Writes().size();
    std::thread other([&] { buzzer_.SendBuzzerSignal({30, 30}); });
    buzzer_.SendBuzzerSignal({30, 30});
    other.join();
    ASSERT_TRUE(line_.WaitForValues(before + 8));
    // Which caller comes first does not matter, since both signals are alike. Beeps that
    // overlapped could show up as two equal characters in a row.
    EXPECT_EQ(line_.Values().substr(before), "10101010");
}

TEST_F(TnaBuzzerTest, InvertedLogicFromTheFirstInitialisationOnly)
{
    EXPECT_TRUE(buzzer_.InitializeBuzzer(true));
    ASSERT_TRUE(line_.WaitForValues(2));
    const auto init = line_.Writes();
    // With inverted logic 0 is sound and 1 is silence, so the line ends up silent.
    EXPECT_EQ(line_.Values(), "01");
    EXPECT_LT(Ms(init[1].at - init[0].at), 50);  // at once, no beep length between

    Play({Buzzer::kShortBeepMs});
    EXPECT_TRUE(buzzer_.InitializeBuzzer(false));
    Play({Buzzer::kShortBeepMs});
    ASSERT_TRUE(line_.WaitForValues(6));
    // Two values come from the first initialisation and two from each beep. The second
    // initialisation reports success but adds nothing and leaves the logic inverted; otherwise the
    // last pair would be "10".
    EXPECT_EQ(line_.Values(), "010101");
}

TEST(TnaBuzzer, MissingGpioFileIsLoggedTwiceAndTheSignalStillTakesItsTime)
{
    Tarnweld::Testing::TemporaryDirectory temp;
    auto log = std::make_shared<TnaTest::RecordingLog>();
    Buzzer buzzer;
    buzzer.SetGPIORoot(temp.Path().string() + "/");
    buzzer.SetBuzzerLogClient(log);

    const auto start = Clock::now();
    buzzer.SendBuzzerSignal({Buzzer::kShortBeepMs});
    EXPECT_GE(Ms(Clock::now() - start), 120);
    const std::string expected =
        "Failed to open GPIO file, GPIO: " + temp.Path().string() + "/corvane:buzzer:enable/value";
    EXPECT_EQ(log->Errors(), (std::vector<std::string>{expected, expected}));
}

// Records every command the LED sends through the hub path.
struct SCommand {
    std::string device;
    std::string name;
    std::int32_t value;
    Clock::time_point at;
};

class Commands {
public:
    // The returned function holds a bare pointer to this object, which must therefore outlive the
    // LED it is registered with. The fixtures see to that by declaring their Commands before the
    // object that calls it.
    DIUbusGatewayConnector::TCommandCallback Callback()
    {
        return [this](const Tarnweld::Device& device) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& command : device.Commands()) {
                commands_.push_back({device.GetId(), command.first,
                                     device.GetCommand(command.first).GetProperty<std::int32_t>(), Clock::now()});
            }
        };
    }
    // Copying and clearing happen under one lock, so a command from a blink timer cannot arrive
    // between the two and be lost.
    std::vector<SCommand> Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto taken = commands_;
        commands_.clear();
        return taken;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_.size();
    }

private:
    std::mutex mutex_;
    std::vector<SCommand> commands_;
};

using TExpected = std::vector<std::pair<std::string, int>>;

// Drops the times so that commands can be compared with a plain list. The device id is dropped
// too, which is why it is checked on the way.
TExpected Shape(const std::vector<SCommand>& commands)
{
    TExpected shape;
    for (const auto& command : commands) {
        EXPECT_EQ(command.device, "QVH001-7");
        shape.emplace_back(command.name, command.value);
    }
    return shape;
}

class TnaLedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        led_.SetLedLogClient(log_);
        led_.RegisterCommandCallback(commands_.Callback());
        led_.SetGatewayDeviceId("QVH001-7");
    }
    Commands commands_;
    std::shared_ptr<TnaTest::RecordingLog> log_ = std::make_shared<TnaTest::RecordingLog>();
    Led led_;
};

const std::string kRed = "set_led red:system";
const std::string kGreen = "set_led green:system";
const std::string kBlue = "set_led blue:system";

TEST_F(TnaLedTest, OnOffAndToggleSendTheirCommandsInOrder)
{
    // The cases share one LED object and depend on their order: the first red toggle switches on
    // because "off" came before it, and the second finds red on. In each "on" case the other two
    // colours go off before the wanted one lights up.
    const struct {
        const char* label;
        std::function<void(Led&)> action;
        TExpected commands;
    } cases[] = {
        {"on green", [](Led& led) { led.On(Led::green); }, {{kRed, 0}, {kBlue, 0}, {kGreen, 255}}},
        {"on blue", [](Led& led) { led.On(Led::blue); }, {{kRed, 0}, {kGreen, 0}, {kBlue, 255}}},
        {"on red", [](Led& led) { led.On(Led::red); }, {{kGreen, 0}, {kBlue, 0}, {kRed, 255}}},
        {"on unknown colour is red",
         [](Led& led) { led.On(static_cast<Led::Color>(7)); },
         {{kGreen, 0}, {kBlue, 0}, {kRed, 255}}},
        {"off", [](Led& led) { led.Off(); }, {{kRed, 0}, {kGreen, 0}, {kBlue, 0}}},
        {"toggle red on", [](Led& led) { led.Toggle(Led::red); }, {{kGreen, 0}, {kBlue, 0}, {kRed, 255}}},
        {"toggle red off", [](Led& led) { led.Toggle(Led::red); }, {{kGreen, 0}, {kBlue, 0}, {kRed, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.action(led_);
        // There is no wait before Take, so the commands must have been sent by the time the action
        // returns.
        EXPECT_EQ(Shape(commands_.Take()), c.commands);
    }
    EXPECT_EQ(led_.GetLedName(Led::green), "green:system");
    EXPECT_EQ(led_.GetLedName(static_cast<Led::Color>(-1)), "red:system");
}

TEST_F(TnaLedTest, BlinkTogglesEveryPeriodUntilTheNextPattern)
{
    const auto start = Clock::now();
    led_.Blink(Led::blue, 40);
    EXPECT_EQ(Shape(commands_.Take()), (TExpected{{kRed, 0}, {kGreen, 0}, {kBlue, 0}}));

    ASSERT_TRUE(TnaTest::WaitFor([&] { return commands_.Count() >= 3; }));
    led_.On(Led::green);
    const auto taken = commands_.Take();
    // At least three toggles, plus the three commands of On, make six. With seven taken, the first
    // four are toggles with the values 255, 0, 255, 0 and the last three belong to On. The split
    // works only if On stops the blinking before it sends its own commands.
    ASSERT_GE(taken.size(), 6u);
    const std::size_t blinks = taken.size() - 3;
    for (std::size_t index = 0; index < blinks; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(taken[index].name, kBlue);
        EXPECT_EQ(taken[index].value, index % 2 == 0 ? 255 : 0);
        // The toggles are due 40, 80, 120 ms and so on after the start; 5 ms are allowed for a
        // timer that fires slightly early.
        EXPECT_GE(Ms(taken[index].at - start), 40 * static_cast<long>(index + 1) - 5);
    }
    EXPECT_EQ(Shape({taken.begin() + static_cast<long>(blinks), taken.end()}),
              (TExpected{{kRed, 0}, {kBlue, 0}, {kGreen, 255}}));

    // Stopped: nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(commands_.Count(), 0u);
}

TEST_F(TnaLedTest, CountedBlinkTogglesTwiceCountPerPeriod)
{
    led_.Blink(Led::red, 2, 5, 300);
    // Throws away what Blink sends at once, so that taken[0] is the first toggle.
    commands_.Take();
    ASSERT_TRUE(TnaTest::WaitFor([&] { return commands_.Count() >= 4; }));
    led_.Off();
    const auto taken = commands_.Take();
    // Four toggles for a count of 2, plus three commands from Off. Another expiry may slip in
    // between, so only the first four and the last three are compared.
    ASSERT_GE(taken.size(), 7u);
    EXPECT_EQ(Shape({taken.begin(), taken.begin() + 4}), (TExpected{{kRed, 255}, {kRed, 0}, {kRed, 255}, {kRed, 0}}));
    // The four toggles belong to one expiry: one per expiry would take three
    // timer periods.
    EXPECT_LT(Ms(taken[3].at - taken[0].at), 300);
    EXPECT_EQ(Shape({taken.end() - 3, taken.end()}), (TExpected{{kRed, 0}, {kGreen, 0}, {kBlue, 0}}));
}

TEST(TnaLed, NothingIsSentBeforeTheGatewayDeviceId)
{
    Commands commands;
    Led led;
    led.SetLedLogClient(std::make_shared<TnaTest::RecordingLog>());
    try {
        led.On(Led::green);
        ADD_FAILURE() << "no callback, yet no exception";
    } catch (const Tarnweld::Exception& error) {
        EXPECT_STREQ(error.what(), "[ EXCEPTION ] DIUbusGatewayConnector: send command procedure not set!!");
    }

    led.RegisterCommandCallback(commands.Callback());
    // The two gaps behave differently: a missing callback throws, while a missing device id sends
    // nothing and raises no error, yet the LED is still marked as on.
    led.On(Led::green);
    EXPECT_EQ(commands.Count(), 0u);
    EXPECT_TRUE(led.GetLed(Led::green).on);
    EXPECT_FALSE(led.GetLed(Led::red).on);

    led.SetGatewayDeviceId("QVH001-7");
    led.Toggle(Led::green);  // the flag was kept: this switches it off
    EXPECT_EQ(Shape(commands.Take()), (TExpected{{kRed, 0}, {kBlue, 0}, {kGreen, 0}}));
    EXPECT_FALSE(led.GetLed(Led::green).on);
}

TEST_F(TnaLedTest, ShutdownSwitchesEveryLedOffThroughTheHubPath)
{
    led_.Blink(Led::green, 20);
    commands_.Take();
    led_.SwitchOffLedsAtShutdown();
    const auto taken = commands_.Take();
    EXPECT_EQ(Shape(taken), (TExpected{{kRed, 0}, {kGreen, 0}, {kBlue, 0}}));
    // Three blink periods of 20 ms, long enough for a timer that was still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(commands_.Count(), 0u);

    // A failing hub path: each LED is reported and the others still tried.
    int calls = 0;
    led_.RegisterCommandCallback([&](const Tarnweld::Device&) {
        ++calls;
        // The exception joins its two arguments, so the log lines below end in "[ EXCEPTION ]
        // AppTNA: hub gone".
        throw Tarnweld::Exception("AppTNA", "hub gone");
    });
    led_.SwitchOffLedsAtShutdown();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(log_->Errors(),
              (std::vector<std::string>{"~TNAClient: Red LED (red:system): [ EXCEPTION ] AppTNA: hub gone",
                                        "~TNAClient: Green LED (green:system): [ EXCEPTION ] AppTNA: hub gone",
                                        "~TNAClient: Blue LED (blue:system): [ EXCEPTION ] AppTNA: hub gone"}));
}

TEST(TnaLed, NameCheck)
{
    // A name ends up inside quoted text, such as the {"led":"red:system","value":0} argument
    // further down, where a quote or a line break would change the command. Letters, digits,
    // colon, underscore and hyphen pass; spaces, slashes and bytes outside ASCII do not.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"red:system", true},  {"blue_1-A:b", true},       {"", false},
        {"red system", false}, {"red'; reboot; '", false}, {"a\"b", false},
        {"led/../x", false},   {"r\xc3\xa9", false},       {"a\nb", false},
        {"$(x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Led::IsValidLedName(c.name), c.valid);
    }

    auto log = std::make_shared<TnaTest::RecordingLog>();
    Led led;
    led.SetLedLogClient(log);
    led.SetLedName("blue:system");
    led.SetLedName("x'; rm -rf /; '");
    // The one error belongs to the second name, which is refused and leaves the earlier name in
    // place.
    EXPECT_EQ(log->Errors().size(), 1u);
    EXPECT_EQ(led.GetLedName(Led::blue), "blue:system");
}

}  // namespace

// ---- the indicators: signals on their own threads ----

namespace {

class TnaIndicatorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        indicators_.GetBuzzer().SetGPIORoot(line_.Root());
        indicators_.GetLed().RegisterCommandCallback(commands_.Callback());
        indicators_.GetLed().SetGatewayDeviceId("QVH001-7");
    }
    std::vector<std::string> Played()
    {
        std::vector<std::string> played;
        for (const auto& entry : log_->Entries()) {
            // A match at position 0 means that the entry starts with the prefix. The prefix is 15
            // characters long, so "Buzzer signal: Leave" yields "Leave"; entries about dropped
            // signals are left out.
            if (entry.second.rfind("Buzzer signal: ", 0) == 0 && entry.second.find(" dropped") == std::string::npos) {
                played.push_back(entry.second.substr(15));
            }
        }
        return played;
    }

    GpioLine line_;
    Commands commands_;
    std::shared_ptr<TnaTest::RecordingLog> log_ = std::make_shared<TnaTest::RecordingLog>();
    // Declared last because it takes log_ when it is built, and so that it is destroyed first,
    // while the FIFO and the command recorder it works with still exist.
    Indicators indicators_{log_};
};

}  // namespace

// Whoever gives a signal goes on at once; the signals still sound whole and
// in order on the GPIO line.
TEST_F(TnaIndicatorsTest, SignalsNeverHoldTheirCallerAndPlayInOrder)
{
    const auto start = Clock::now();
    indicators_.Play(EBuzzerSignal::NoSync);  // 3 s
    indicators_.Play(EBuzzerSignal::Leave);
    indicators_.Show(ELedSignal::Authorized);
    EXPECT_LT(Ms(Clock::now() - start), 50);
    // The LED does not wait for the buzzer.
    ASSERT_TRUE(TnaTest::WaitFor([&] { return commands_.Count() >= 3; }, std::chrono::seconds(1)));
    // These came within the 1 s bound above, while the 3 s signal was still sounding.
    EXPECT_EQ(Shape(commands_.Take()), (TExpected{{kRed, 0}, {kBlue, 0}, {kGreen, 255}}));
    ASSERT_TRUE(indicators_.WaitIdle(std::chrono::seconds(10)));
    EXPECT_GE(Ms(Clock::now() - start), 3000);
    EXPECT_EQ(line_.Values(), "1010101010");  // three long beeps, two short
    EXPECT_EQ(Played(), (std::vector<std::string>{"NoSync", "Leave"}));
}

// Signals that pile up faster than they sound: the oldest waiting ones go.
TEST_F(TnaIndicatorsTest, APileOfSignalsIsCutToTheNewest)
{
    for (int i = 0; i < 20; ++i) {
        // Only the last signal is Leave, which makes the newest one recognisable in the log.
        indicators_.Play(i == 19 ? EBuzzerSignal::Leave : EBuzzerSignal::TagScan);
    }
    ASSERT_TRUE(indicators_.WaitIdle(std::chrono::seconds(15)));
    const auto played = Played();
    // The extra one is the signal already being played, which no longer takes up a place in the
    // queue.
    EXPECT_LE(played.size(), Indicators::kMaxQueuedBuzzerSignals + 1);
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played.back(), "Leave");
}

// At the stop the LEDs go off, and a signal from a late connection event
// does not switch one on again.
TEST_F(TnaIndicatorsTest, SwitchingTheLedsOffHasTheLastWord)
{
    indicators_.Show(ELedSignal::NoAuthorization);  // blinking blue
    // The blinking must really have begun before it is switched off, or the test would not show
    // that it stops.
    ASSERT_TRUE(indicators_.WaitIdle(std::chrono::seconds(2)));
    indicators_.SwitchLedsOff();
    commands_.Take();
    indicators_.Show(ELedSignal::Authorized);
    // Waits until the late signal has been dealt with; otherwise the silence checked below could
    // just mean that it was still queued.
    ASSERT_TRUE(indicators_.WaitIdle(std::chrono::seconds(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two blink periods
    EXPECT_EQ(commands_.Count(), 0u);
}

// The very last LED commands go straight to the bus client, word by word.
TEST(TnaBusLeds, CallsTheBusClientWithAnArgumentListPerLed)
{
    Tarnweld::Testing::TemporaryDirectory temp;
    const fs::path record = temp.Path() / "calls";
    const fs::path client = temp.Path() / "bus client";  // a space: no shell may split it
    {
        // The inner block closes the script before it is run, since executing a file that is still
        // open for writing fails with ETXTBSY.
        std::ofstream script(client);
        // Each argument is written in its own brackets and each call ends its line. An argument
        // with a space that arrives whole therefore reads [/x y/bus.sock], and split it would read
        // [/x][y/bus.sock].
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" << record.string() << "'; done\necho >> '"
               << record.string() << "'\n";
    }
    fs::permissions(client, fs::perms::owner_all);
    auto log = std::make_shared<TnaTest::RecordingLog>();
    const std::vector<BusLeds::SLed> leds = {{"Red", "red:system"}, {"Blue", "blue:system"}};
    EXPECT_TRUE(BusLeds::SwitchOff({client.string(), "-s", "/x y/bus.sock"}, leds, *log));
    std::ifstream in(record);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, R"([-s][/x y/bus.sock][call][gatewayd][SetLed][{"led":"red:system","value":0}])");
    EXPECT_EQ(second, R"([-s][/x y/bus.sock][call][gatewayd][SetLed][{"led":"blue:system","value":0}])");
    EXPECT_TRUE(log->Errors().empty());

    // A client that is not there, or that fails: one ERROR line per LED.
    EXPECT_FALSE(BusLeds::SwitchOff({(temp.Path() / "missing").string()}, leds, *log));
    // A client that cannot be started is reported with the system's error text, and one that runs
    // but fails with its exit status; in both cases the result is false.
    EXPECT_FALSE(BusLeds::SwitchOff({"/bin/false"}, {{"Green", "green:system"}}, *log));
    EXPECT_EQ(log->Errors(), (std::vector<std::string>{"~TNAClient: Red LED (red:system): No such file or directory",
                                                       "~TNAClient: Blue LED (blue:system): No such file or directory",
                                                       "~TNAClient: Green LED (green:system): exit status 1"}));
}
