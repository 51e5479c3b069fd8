// The command engine against the simulated module on a real pty: what the
// module receives (the simulator records every command in order), what the
// engine reports through its callbacks and what it logs.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/ktr540/KTR540.h"
#include "tarnweld/sim/Ktr540Simulator.h"

namespace {

using Tarnweld::DeviceInterfaces::KTR540::KTR540;
using Tarnweld::Simulators::Ktr540Simulator;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Level = Tarnweld::Log::LogLevel;

// The engine with its log lines kept for the test.
class RecordingEngine : public KTR540 {
public:
    RecordingEngine() { InitializeLogClient(std::shared_ptr<Tarnweld::Log::LogClient>()); }
    // The engine thread logs through this class: stop it while it is whole.
    ~RecordingEngine() override
    {
        // A destructor is noexcept, so an exception leaving it would end the whole test program;
        // it becomes a failure of the running test instead.
        try {
            StopModule();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }

    // Runs on the engine thread as well as on the test thread, hence the mutex. A line is stored
    // as level name, space and message, for example "ERROR timeout occured.", and Count compares
    // it as a whole in that form.
    void Log(const std::string& message, const Level::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(Level::AsString(level) + " " + message);
    }

    std::size_t Count(const std::string& line) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::size_t count = 0;
        for (const auto& logged : lines_) {
            count += logged == line ? 1 : 0;
        }
        return count;
    }
    // Looks at the log before the clock, so a line already there is found even with a bound of
    // zero. It searches everything since the engine was built and so cannot wait for a second
    // occurrence.
    bool WaitForLog(const std::string& line, milliseconds bound = seconds(5)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (Count(line) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }
    std::string All() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string all;
        for (const auto& line : lines_) {
            all += line + "\n";
        }
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct SDiscovered {
    std::string address;
    std::int8_t rssi;
    Bytes data;
};

// The condition runs on the test thread while the engine is working, so what it reads must be
// guarded or atomic, as Discovered and Count are. It is evaluated at least once, before the clock
// is looked at.
bool WaitUntil(const std::function<bool()>& condition, milliseconds bound = seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

std::vector<std::uint8_t> Ids(const std::vector<Ktr540Simulator::SCommand>& commands)
{
    std::vector<std::uint8_t> ids;
    for (const auto& command : commands) {
        ids.push_back(command.id);
    }
    return ids;
}

// Joins a simulated module and an engine through a port path in a private directory. The call
// order is StartSimulator, Configure, then StartModule or SetupModuleWorkMode, because Configure
// takes the port path from the simulator and has the engine open it.
class Ktr540Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ktr540-engine-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it gets the string's own writable buffer, and
        // pattern holds the real name afterwards.
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        directory_ = pattern;
    }
    void TearDown() override
    {
        // The engine goes first: its destructor stops the thread that uses the port and calls back
        // into discovered_. The directory goes last, because the simulator's link lies in it.
        engine_.reset();
        simulator_.reset();
        std::filesystem::remove_all(directory_);
    }

    // The protocol version decides whether device reports carry an RSSI byte: 6 has one, 5 does
    // not. The link name is fixed within the test directory, so a restarted simulator is found
    // under the same path.
    void StartSimulator(std::uint16_t protocol = 6)
    {
        Ktr540Simulator::SOptions options;
        options.link = (directory_ / "port").string();
        options.protocolVersion = protocol;
        options.idleBytes = true;
        simulator_ = std::make_unique<Ktr540Simulator>(options);
        simulator_->Start();
    }

    // The engine configured with the section (its "uart" added) and its port open.
    void Configure(const std::string& section)
    {
        const std::string uart = R"("uart":{"port":")" + simulator_->PortPath() + R"("})";
        // The opening brace of section is cut off and the uart entry put before the rest:
        // {"observer":{}} becomes {"uart":{...},"observer":{}}. An empty section needs its own
        // branch, as a comma before the closing brace is not valid JSON.
        const std::string body = section == "{}" ? "{" + uart + "}" : "{" + uart + "," + section.substr(1);
        const auto path = directory_ / "ktr540.cfg";
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before Config reads it.
        std::ofstream(path) << R"({"ktr540":)" << body << "}";
        engine_ = std::make_unique<RecordingEngine>();
        engine_->RegisterOnDeviceDiscoveredCallback([this](const std::string& address, std::int8_t rssi, Bytes data) {
            std::lock_guard<std::mutex> guard(mutex_);
            discovered_.push_back({address, rssi, data});
        });
        engine_->ReadConfig(Tarnweld::Config(path.string()).GetSection("ktr540"));
    }

    std::vector<SDiscovered> Discovered()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return discovered_;
    }

    std::filesystem::path directory_;
    std::unique_ptr<Ktr540Simulator> simulator_;
    std::unique_ptr<RecordingEngine> engine_;
    std::mutex mutex_;  // guards discovered_
    std::vector<SDiscovered> discovered_;
};

TEST_F(Ktr540Engine, ObserverConversationDiscoveryFilterAndRawCommands)
{
    StartSimulator(6);
    Configure(R"({"observer":{"scan":{"parameters":{"window_ms":30,"interval_ms":60},)"
              R"("filters":[[{"ad_type":"FF","mask":["4C","00"]}]],"rssi_min":-70}}})");
    std::atomic<int> versions{0};
    engine_->RegisterOnVersionCallback([&](std::uint16_t protocol, std::uint16_t firmware) {
        EXPECT_EQ(protocol, 6);
        EXPECT_EQ(firmware, 0x0A00);
        ++versions;
    });
    engine_->StartModule();

    // A device report before the module confirmed start discovery is ignored.
    ASSERT_TRUE(simulator_->WaitForCommand(0x09, seconds(5)));
    // 0xC0 is -64 as a signed byte, above the configured minimum of -70. The RSSI filter would let
    // this report through, so its absence from the discovered list further down comes from the
    // engine not discovering yet.
    simulator_->SendFrame(0x06, {9, 9, 9, 9, 9, 9, 0xC0, 0x02, 0x01, 0x06});
    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); })) << engine_->All();
    EXPECT_EQ(Ids(simulator_->Commands()), (Bytes{0x0F, 0xA1, 0x02, 0xB0, 0x09, 0x0A, 0x04}));
    const auto commands = simulator_->Commands();
    // Both values go out with the high byte first: 30 is 00 1E and 60 is 00 3C. The filter command
    // below ends in the type FF and its mask bytes 4C 00.
    EXPECT_EQ(commands[4].data, (Bytes{0x00, 0x1E, 0x00, 0x3C}));
    EXPECT_EQ(commands[5].data, (Bytes{0x01, 0x03, 0xFF, 0x4C, 0x00}));
    EXPECT_EQ(versions, 1);
    EXPECT_EQ(engine_->GetMinimumRssi(), -70);

    // -71 is below the minimum, -70 is not; a frame too short for its
    // address and RSSI is dropped with a log line.
    simulator_->SendFrame(0x06, {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(-71), 0xAA});
    simulator_->SendFrame(0x06, {1, 2, 3, 4, 5});
    simulator_->SendFrame(0x06, {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(-70), 0x02, 0x01, 0x06});
    ASSERT_TRUE(WaitUntil([&] { return !Discovered().empty(); }));
    // The valid report was sent last, so the two before it should have been handled by now; the
    // pause gives an unwanted extra one time to show up before the count is checked.
    std::this_thread::sleep_for(milliseconds(100));
    const auto discovered = Discovered();
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(discovered[0].address, "0x010203040506");
    EXPECT_EQ(discovered[0].rssi, -70);
    EXPECT_EQ(discovered[0].data, (Bytes{0x02, 0x01, 0x06}));
    EXPECT_TRUE(engine_->WaitForLog("ERROR Response with id 0x06 too short: 5 bytes, at least 7 expected. Dropped."));

    // Raw commands: name = decimal id, value = bytes; the bad ones are
    // skipped with an ERROR and the good ones of the same device still go.
    Tarnweld::Device device("KTR540");
    // 178 is 0xB2 in decimal. The empty command "2" is valid and comes last, so once it reaches
    // the module, a refused one sent before it would be in the record too.
    device.SetCommand("178", Bytes{0x02, 0x01, 0x06});
    device.SetCommand("abc", Bytes{0x01});
    device.SetCommand("11", std::string("not bytes"));
    device.SetCommand("177", Bytes(252, 0x00));
    device.SetCommand("2", Bytes{});
    engine_->HandleDeviceCommands(device);
    ASSERT_TRUE(simulator_->WaitForCommand(0xB2, seconds(3)));
    // One 0x02 already stands in the record from the start-up conversation, so this wait has to be
    // for a further one.
    ASSERT_TRUE(simulator_->WaitForCommand(0x02, seconds(3), 1));
    for (const auto& command : simulator_->Commands()) {
        if (command.id == 0xB2) {
            EXPECT_EQ(command.data, (Bytes{0x02, 0x01, 0x06}));
        }
        EXPECT_NE(command.id, 11);
        EXPECT_NE(command.id, 177);
    }
    EXPECT_EQ(engine_->Count("ERROR Skipping external command 'abc': its name is not a decimal command id."), 1u);
    EXPECT_EQ(engine_->Count("ERROR Skipping external command '11': its value is not bytes."), 1u);
    EXPECT_EQ(engine_->Count("ERROR Skipping external command '177': 252 bytes, at most 251 fit a command."), 1u);
    EXPECT_EQ(engine_->Count("DEBUG Queueing external command with id:\t0xB2"), 1u);
}

// Every answer goes through a noisy line (a broken copy first, stray bytes,
// split writes) while the module times out, refuses and asks eleven times
// for the same command again; the conversation still completes in order.
TEST_F(Ktr540Engine, NoisyLineAndModuleFaults)
{
    StartSimulator(6);
    simulator_->SetBadCrcBeforeFrames(true);
    simulator_->SetStrayBytes({0x55, 0x00, 0xFF});
    simulator_->SetSplitFrames(true);
    simulator_->ScriptTimeout(0xA1);
    simulator_->ScriptStatuses(0x02, {2});
    // Status 2 on 0x02 makes the engine drop the command at once, while status 3 makes it send the
    // same one again. Eleven answers of 3 use up the repeats: 0xB0 is sent eleven times, then
    // given up and logged under its decimal id 176, and the conversation moves on to 0x04.
    simulator_->ScriptStatuses(0xB0, std::vector<std::uint8_t>(11, 3));
    Configure(R"({"observer":{}})");
    engine_->StartModule();

    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); }, seconds(10))) << engine_->All();
    Bytes expected = {0x0F, 0xA1, 0x02};
    expected.insert(expected.end(), 11, 0xB0);
    expected.push_back(0x04);
    EXPECT_EQ(Ids(simulator_->Commands()), expected);
    EXPECT_EQ(engine_->Count("ERROR timeout occured."), 1u);
    EXPECT_EQ(engine_->Count("ERROR invalid command sent! DISCARDING! id: 2"), 1u);
    EXPECT_EQ(engine_->Count("ERROR command send failed! DISCARDING! id: 176"), 1u);
    EXPECT_EQ(engine_->Count("ERROR Callback for 'booloader ready' not registered: bad_function_call"), 1u);

    // A length field above 249 does not hold back the two frames behind it,
    // which arrive in one write.
    simulator_->SetBadCrcBeforeFrames(false);
    simulator_->SetStrayBytes({});
    // 00 FA is the length field, high byte first: 250, one above the limit. An engine that went by
    // it would wait for that many bytes and swallow the frames behind it.
    Bytes burst = {0x01, 0x00, 0xFA, 0x06};
    for (int copy = 0; copy < 2; ++copy) {
        const Bytes frame = Ktr540Simulator::Frame(0x0C, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    simulator_->SendRaw(burst);
    // The message appears once per 0x0C frame and not during start-up, so a count of exactly 2
    // shows that both frames got through.
    ASSERT_TRUE(WaitUntil([&] { return engine_->Count("INFO Module started.") == 2; })) << engine_->All();
}

TEST_F(Ktr540Engine, ProtocolFiveCarriesNoRssi)
{
    StartSimulator(5);
    Configure(R"({"observer":{}})");
    engine_->StartModule();
    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); })) << engine_->All();
    EXPECT_EQ(engine_->GetProtocolVersion(), 5);
    // Six address bytes are followed directly by the payload. In the protocol 6 layout 0x02 would
    // be taken as the RSSI and be missing from the data; here it stays in the data and -1 is
    // reported as RSSI.
    simulator_->SendFrame(0x06, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x02, 0x01, 0x06});
    ASSERT_TRUE(WaitUntil([&] { return !Discovered().empty(); }));
    const auto discovered = Discovered();
    EXPECT_EQ(discovered[0].address, "0xAABBCCDDEEFF");
    EXPECT_EQ(discovered[0].rssi, -1);
    EXPECT_EQ(discovered[0].data, (Bytes{0x02, 0x01, 0x06}));
}

TEST_F(Ktr540Engine, BroadcasterConversation)
{
    StartSimulator(6);
    std::string frame = "[";
    // 59 integers are exactly the largest frame the set-up accepts; the table in the next test
    // covers 60.
    for (int index = 0; index < 59; ++index) {
        frame += (index ? "," : "") + std::to_string(index);
    }
    frame += "]";
    Configure(R"({"broadcaster":{"bt_addr":"11:22:33:44:55","advertising":{"tx_power":9,"interval_ms":1000,)"
              R"("frame":)" +
              frame + R"(},"connectable":true,"autostart":true}})");
    engine_->StartModule();
    // 0xB1 is the last command of this set-up, so the record is complete once it arrives. The
    // ASSERT on the ids also protects the indexed accesses after it.
    ASSERT_TRUE(simulator_->WaitForCommand(0xB1, seconds(5))) << engine_->All();
    const auto commands = simulator_->Commands();
    ASSERT_EQ(Ids(commands), (Bytes{0x0F, 0xA1, 0x02, 0xB6, 0xB7, 0xB8, 0xB2, 0xB9, 0xB1}));
    EXPECT_EQ(commands[3].data, Bytes{});  // five parts: the module keeps its own address
    EXPECT_EQ(commands[4].data, Bytes{1});
    EXPECT_EQ(commands[5].data, (Bytes{0x03, 0xE8}));
    EXPECT_EQ(commands[6].data.size(), 59u);
    EXPECT_EQ(commands[7].data, Bytes{1});
    EXPECT_EQ(engine_->GetWorkMode(), 1);
}

// Set-up variants, checked on the queue without starting the module.
TEST_F(Ktr540Engine, SetUpFromConfiguration)
{
    std::string ints60 = "[";
    for (int index = 0; index < 60; ++index) {
        ints60 += (index ? "," : "") + std::to_string(index);
    }
    ints60 += "]";
    const auto broadcaster = [](const std::string& members) { return R"({"broadcaster":{)" + members + "}}"; };
    // The interval is always 70000, more than 16 bits hold: 70000 - 65536 = 4464 = 0x1170, hence
    // the bytes 11 70 in the expected queues.
    const auto advertising = [&](const std::string& tx, const std::string& frame) {
        return broadcaster(R"("advertising":{"tx_power":)" + tx + R"(,"interval_ms":70000,"frame":)" + frame + "}");
    };
    // In "advertising structures" the text abc under type 9 becomes 4 9 a b c, the array [1,2]
    // under type 255 becomes 3 FF 1 2, and the plain 7 is appended as it is. In "observer
    // defaults" the non-object 5 gives window 15 and interval 20, sent as 00 0F 00 14, while an
    // empty object gives zeros.
    const struct {
        const char* name;
        std::string section;
        // Commands left pending, in order, including those queued before a failure: "observer
        // without filters" keeps 0xB0 and 0x09 although the set-up ends in an error. "advertising
        // without frame" queues nothing, because the missing member is noticed before the first
        // command.
        std::vector<std::pair<std::uint8_t, Bytes>> queued;
        const char* log;  // a line expected among the engine's lines; empty for none
        // 0 is observer, 1 broadcaster and 2 neither, which is also the result of a failed set-up.
        int workMode;
    } cases[] = {
        {"address",
         broadcaster(R"("bt_addr":"AA:bb:0C:DD:EE:FF")"),
         {{0xB6, {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF}}},
         "",
         1},
        {"address with five parts",
         broadcaster(R"("bt_addr":"AA:BB:CC:DD:EE")"),
         {{0xB6, {}}},
         "ERROR Bluetooth address wrong format. Should be: \"XX:XX:XX:XX:XX:XX\". Setting default Bluetooth address.",
         1},
        {"address not text",
         broadcaster(R"("bt_addr":12)"),
         {{0xB6, {}}},
         "ERROR Wrong type of Bluetooth address. Must be string. Setting default Bluetooth address.",
         1},
        {"tx power 9, interval low 16 bits",
         advertising("9", "[1,2]"),
         {{0xB7, {1}}, {0xB8, {0x11, 0x70}}, {0xB2, {1, 2}}},
         "WARN Max TX Power value exceeded [ 0 - 7 ]. Defaulting to 1",
         1},
        {"tx power not an integer",
         advertising("\"7\"", "[1]"),
         {{0xB7, {1}}, {0xB8, {0x11, 0x70}}, {0xB2, {1}}},
         "ERROR Wrong type of TX Power. Must be integer. Defaulting to 1",
         1},
        {"frame of 60 bytes",
         advertising("7", ints60),
         {{0xB7, {7}}, {0xB8, {0x11, 0x70}}},
         "ERROR Advertising frame exceeds maximum size of 59 bytes. Specified size: 60.",
         1},
        {"advertising structures",
         advertising("0", R"([{"ad_type":9,"ad_data":"abc"},{"ad_type":255,"ad_data":[1,2]},7])"),
         {{0xB7, {0}}, {0xB8, {0x11, 0x70}}, {0xB2, {4, 9, 'a', 'b', 'c', 3, 0xFF, 1, 2, 7}}},
         "",
         1},
        {"structure without data",
         advertising("0", R"([1,{"ad_type":9}])"),
         {{0xB7, {0}}, {0xB8, {0x11, 0x70}}},
         "ERROR Wrong format of advertising frame array! No `ad_type` or `ad_data` specified.",
         1},
        {"frame not an array",
         advertising("0", "5"),
         {{0xB7, {0}}, {0xB8, {0x11, 0x70}}},
         "ERROR Advertising frame must be an array of integer.",
         1},
        {"advertising without frame",
         broadcaster(R"("advertising":{"tx_power":1,"interval_ms":5})"),
         {},
         "ERROR Failed to config KTR540 module as broadcaster.",
         2},
        {"flags of the wrong type",
         broadcaster(R"("connectable":"yes","autostart":1)"),
         {{0xB9, {0}}},
         "ERROR Wrong type of 'autostart' flag. Must be bool.",
         1},
        {"observer defaults",
         R"({"observer":{"scan":{"parameters":5,"filters":[]}}})",
         {{0xB0, {}}, {0x09, {0x00, 0x0F, 0x00, 0x14}}, {0x04, {}}},
         "INFO Starting discovery",
         0},
        {"observer filters unreadable",
         R"({"observer":{"scan":{"parameters":{},"filters":[[{"ad_type":"zz","mask":[]}],[{"ad_type":"1","mask":[]}]]}}})",
         {{0xB0, {}}, {0x09, {0, 0, 0, 0}}, {0x04, {}}},
         "WARN Scan filters not found in config.",
         0},
        {"observer empty filter list",
         R"({"observer":{"scan":{"parameters":{},"filters":[[]]}}})",
         {{0xB0, {}}, {0x09, {0, 0, 0, 0}}, {0x04, {}}},
         "WARN Unable to set scan filters. Empty vector passed.",
         0},
        {"observer without filters",
         R"({"observer":{"scan":{"parameters":{}}}})",
         {{0xB0, {}}, {0x09, {0, 0, 0, 0}}},
         "ERROR Failed to config KTR540 module as observer.",
         2},
        {"no work mode", R"({"other":{}})", {}, "WARN No valid work mode section in config.", 2},
    };
    StartSimulator(6);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        engine_.reset();
        // A new engine per case starts with an empty log and queue, so an expected count of 1
        // belongs to this case alone. With StartModule not called, the commands are still queued
        // when PendingCommands reads them.
        Configure(entry.section);
        engine_->SetupModuleWorkMode();
        std::vector<std::pair<std::uint8_t, Bytes>> queued;
        for (const auto& command : engine_->PendingCommands()) {
            queued.emplace_back(command.id, command.data);
        }
        EXPECT_EQ(queued, entry.queued);
        if (entry.log[0] != '\0') {
            EXPECT_EQ(engine_->Count(entry.log), 1u) << engine_->All();
        }
        EXPECT_EQ(engine_->GetWorkMode(), entry.workMode);
    }
}

// An empty port entry is a configuration error; a port that cannot be opened
// (yet) is logged and left to the engine thread, which opens it once it
// appears (see PortMissingAtStartIsOpenedOnceItAppears).
TEST_F(Ktr540Engine, PortConfigurationErrors)
{
    const struct {
        std::string section;
        std::string error;  // the exception's text; none when empty
        std::string log;    // a line logged instead; none when empty
    } cases[] = {
        {R"({"uart":{"port":""}})", "[ EXCEPTION ] KTR540: Empty 'port' entry in config.", ""},
        {R"({"uart":{"port":"/nonexistent/tty"}})", "",
         "ERROR Failed to init port: /nonexistent/tty (No such file or directory); opening it once it appears."},
        {R"({})", "",
         "ERROR Failed to init port: /dev/ttyUSB3 (No such file or directory); opening it once it appears."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.section);
        const auto path = directory_ / "bad.cfg";
        std::ofstream(path) << R"({"ktr540":)" << entry.section << "}";
        RecordingEngine engine;
        try {
            engine.ReadConfig(Tarnweld::Config(path.string()).GetSection("ktr540"));
            EXPECT_TRUE(entry.error.empty()) << "no exception";
        } catch (const Tarnweld::Exception& error) {
            EXPECT_EQ(error.what(), entry.error);
        }
        if (!entry.log.empty()) {
            EXPECT_EQ(engine.Count(entry.log), 1u) << engine.All();
        }
    }
}

TEST(Ktr540EngineConversions, UuidText)
{
    // Short text is filled up with zeros on the left to 32 digits, and the two bytes of each
    // 16-bit group change places: 00 11 becomes 11 00, and 180F ends up as 0F 18 in the last two
    // bytes.
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"180F", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0x18}},
        {"00112233445566778899AABBCCDDEEFF",
         {0x11, 0x00, 0x33, 0x22, 0x55, 0x44, 0x77, 0x66, 0x99, 0x88, 0xBB, 0xAA, 0xDD, 0xCC, 0xFF, 0xEE}},
        {"", Bytes(16, 0)},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(KTR540::ConvertUuidString(entry.text), entry.bytes) << entry.text;
    }
    EXPECT_THROW(KTR540::ConvertUuidString("180G"), Tarnweld::Exception);
    EXPECT_THROW(KTR540::ConvertUuidString(std::string(33, '1')), Tarnweld::Exception);
}

// The simulator vanishes and comes back under the same path: the engine
// notices once, stops reading the dead port and starts over on the new one.
TEST_F(Ktr540Engine, PortLossIsLoggedOnceAndThePortReopened)
{
    StartSimulator(6);
    Configure(R"({"observer":{}})");
    engine_->StartModule();
    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); })) << engine_->All();

    simulator_->Kill();
    ASSERT_TRUE(engine_->WaitForLog("ERROR Port lost; reopening it until it returns.", seconds(8))) << engine_->All();
    EXPECT_FALSE(engine_->IsDiscovering());
    // Spans several attempts to open the port, so the final count of 1 shows that a failed retry
    // does not log the loss again.
    std::this_thread::sleep_for(milliseconds(2500));  // a few failed reopens
    // Clearing while the simulator is down leaves only the second conversation in the record,
    // which then has to hold the full start-up sequence from 0x0F to 0x04.
    simulator_->ClearCommands();
    simulator_->Start();
    ASSERT_TRUE(simulator_->WaitForCommand(0x04, seconds(15))) << engine_->All();
    EXPECT_EQ(Ids(simulator_->Commands()), (Bytes{0x0F, 0xA1, 0x02, 0xB0, 0x04}));
    EXPECT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); }));
    EXPECT_EQ(engine_->Count("ERROR Port lost; reopening it until it returns."), 1u) << engine_->All();
    EXPECT_EQ(engine_->Count("INFO Port '" + simulator_->PortPath() + "' reopened."), 1u);
}

// Another module plugged in while the engine reopens its lost port usually
// gets the pty number the lost one had: the engine must not reach it through
// its own port's path.
TEST_F(Ktr540Engine, ReopeningALostPortNeverReachesAnotherModule)
{
    StartSimulator(6);
    Configure(R"({"observer":{}})");
    engine_->StartModule();
    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); })) << engine_->All();
    const std::string lostPty = std::filesystem::read_symlink(simulator_->PortPath()).string();

    simulator_->Kill();
    ASSERT_TRUE(engine_->WaitForLog("ERROR Port lost; reopening it until it returns.", seconds(8))) << engine_->All();
    Ktr540Simulator other(Ktr540Simulator::SOptions{});
    other.Start();
    std::this_thread::sleep_for(milliseconds(3500));  // reopen attempts after 1 s and 3 s
    EXPECT_TRUE(other.Commands().empty())
        << "the lost port was " << lostPty << ", the other module is on " << other.PortPath() << "\n"
        << engine_->All();
    EXPECT_EQ(engine_->Count("INFO Port '" + simulator_->PortPath() + "' reopened."), 0u);
}

// No module on the port at start (a USB adapter plugged in later): the
// engine runs anyway and starts the module once the port appears.
TEST_F(Ktr540Engine, PortMissingAtStartIsOpenedOnceItAppears)
{
    Ktr540Simulator::SOptions options;
    options.link = (directory_ / "late").string();
    options.idleBytes = true;
    simulator_ = std::make_unique<Ktr540Simulator>(options);
    Configure(R"({"observer":{}})");  // the link does not exist yet
    engine_->StartModule();
    const std::string missing =
        "ERROR Failed to init port: " + options.link + " (No such file or directory); opening it once it appears.";
    EXPECT_EQ(engine_->Count(missing), 1u) << engine_->All();
    std::this_thread::sleep_for(milliseconds(2500));  // a few attempts on the absent port
    simulator_->Start();
    ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); }, seconds(15))) << engine_->All();
    EXPECT_EQ(Ids(simulator_->Commands()), (Bytes{0x0F, 0xA1, 0x02, 0xB0, 0x04}));
    EXPECT_EQ(engine_->Count("INFO Port '" + options.link + "' opened."), 1u) << engine_->All();
    EXPECT_EQ(engine_->Count(missing), 1u);
    simulator_->SendFrame(0x06, {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(-50), 0x02, 0x01, 0x06});
    EXPECT_TRUE(WaitUntil([&] { return !Discovered().empty(); }));
}

// The received frames wait in a bounded queue: when it is full the oldest
// discovery report goes first, a report arriving with no other report queued
// goes itself, and answers to commands stay (up to a hard bound that only an
// engine that stopped draining meets).
TEST_F(Ktr540Engine, ResponseQueueDropsTheOldestReportsNeverAStatus)
{
    RecordingEngine engine;
    engine.SetResponseQueueLimit(4);
    const auto frame = [](std::uint8_t id, std::uint8_t tag) {
        Tarnweld::DeviceInterfaces::KTR540::SKTR540Message message;
        message.id = id;
        message.data = {tag};
        return message;
    };
    const auto queued = [&] {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> frames;
        for (const auto& message : engine.QueuedResponses()) {
            frames.emplace_back(message.id, message.data.at(0));
        }
        return frames;
    };
    using Frames = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    for (const auto& message : {frame(0x01, 1), frame(0x06, 1), frame(0x06, 2), frame(0x06, 3)}) {
        engine.PushResponseToQueue(message);
    }
    // Full: each newcomer pushes out the oldest report, a status as well.
    engine.PushResponseToQueue(frame(0x06, 4));
    EXPECT_EQ(queued(), (Frames{{0x01, 1}, {0x06, 2}, {0x06, 3}, {0x06, 4}}));
    engine.PushResponseToQueue(frame(0x01, 2));
    engine.PushResponseToQueue(frame(0x01, 3));
    engine.PushResponseToQueue(frame(0x01, 4));
    EXPECT_EQ(queued(), (Frames{{0x01, 1}, {0x01, 2}, {0x01, 3}, {0x01, 4}}));
    // No report left to drop: a new report is dropped, a new status is kept.
    engine.PushResponseToQueue(frame(0x06, 5));
    engine.PushResponseToQueue(frame(0x01, 5));
    EXPECT_EQ(queued(), (Frames{{0x01, 1}, {0x01, 2}, {0x01, 3}, {0x01, 4}, {0x01, 5}}));
    // At the hard bound (4 x 4) a frame other than a status goes first.
    engine.PushResponseToQueue(frame(0x0C, 1));
    for (std::uint8_t tag = 6; tag < 16; ++tag) {
        engine.PushResponseToQueue(frame(0x01, tag));
    }
    ASSERT_EQ(queued().size(), 16u);
    engine.PushResponseToQueue(frame(0x01, 16));
    const auto frames = queued();
    ASSERT_EQ(frames.size(), 16u);
    for (std::size_t index = 0; index < frames.size(); ++index) {
        EXPECT_EQ(frames[index], std::make_pair(std::uint8_t{0x01}, static_cast<std::uint8_t>(index + 1)));
    }
}

// A status frame lost on the line (a broken CRC) no longer stalls the
// commands behind it: after its deadline the command is sent again, and
// after a second one it is dropped with an ERROR.
TEST_F(Ktr540Engine, UnansweredCommandIsSentAgainThenDropped)
{
    const struct {
        int lost;
        Bytes sent;  // the module's record from the first 0xB2 on
        std::size_t warnings;
        std::size_t errors;
    } cases[] = {
        {1, {0xB2, 0xB2, 0x02}, 1, 0},
        {2, {0xB2, 0xB2, 0x02}, 1, 1},
    };
    StartSimulator(6);
    for (const auto& entry : cases) {
        SCOPED_TRACE("answers lost: " + std::to_string(entry.lost));
        engine_.reset();
        simulator_->ClearCommands();
        Configure(R"({"observer":{}})");
        std::atomic<int> versions{0};
        engine_->RegisterOnVersionCallback([&](std::uint16_t, std::uint16_t) { ++versions; });
        engine_->StartModule();
        ASSERT_TRUE(WaitUntil([&] { return engine_->IsDiscovering(); })) << engine_->All();
        const std::size_t before = simulator_->Commands().size();
        simulator_->ScriptLostAnswers(0xB2, entry.lost);
        // One device each: the commands of one device come in no set order.
        Tarnweld::Device content("KTR540");
        content.SetCommand("178", Bytes{0x02, 0x01, 0x06});
        engine_->HandleDeviceCommands(content);
        Tarnweld::Device version("KTR540");
        version.SetCommand("2", Bytes{});
        engine_->HandleDeviceCommands(version);
        ASSERT_TRUE(WaitUntil([&] { return versions == 2; }, seconds(10))) << engine_->All();
        const auto commands = simulator_->Commands();
        EXPECT_EQ(Ids({commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()}), entry.sent);
        EXPECT_EQ(engine_->Count("WARN Command 0xB2 unanswered within 2000 ms; sending it again."), entry.warnings)
            << engine_->All();
        EXPECT_EQ(engine_->Count("ERROR Command 0xB2 unanswered within 2000 ms after 2 sends; dropped."), entry.errors)
            << engine_->All();
        EXPECT_TRUE(engine_->PendingCommands().empty());
    }
}

}  // namespace
