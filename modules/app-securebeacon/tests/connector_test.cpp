// The connector's operations as the raw commands the module receives, and the
// buzzer pattern played on a thread that is joined before the call returns.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnweld/app-securebeacon/KTR540Connector.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tarnweld::Applications::SecureBeacon::KTR540Connector;

// One call of the send callback. The equality operator lets whole vectors of these be compared,
// order included.
struct SSent {
    std::string name;
    Bytes value;
    bool operator==(const SSent& other) const { return name == other.name && value == other.value; }
};

// Lets a failed comparison print readable commands, such as "34 [ 10 0 ]".
std::ostream& operator<<(std::ostream& stream, const SSent& sent)
{
    stream << sent.name << " [";
    for (const std::uint8_t byte : sent.value) {
        // Without the cast a std::uint8_t is printed as a character instead of a number.
        stream << ' ' << static_cast<unsigned>(byte);
    }
    return stream << " ]";
}

// Collects what a connector sends, in order. The callback holds a pointer to this object, so the
// recorder must outlive the connector's last command.
class Recorder {
public:
    void Attach(KTR540Connector& connector)
    {
        connector.SetSendDeviceCommandCallback([this](const std::string& name, const Bytes& value) {
            // Buzzer commands arrive on the connector's playing thread, others on the test's own
            // thread.
            std::lock_guard<std::mutex> guard(mutex_);
            sent_.push_back({name, value});
        });
    }
    std::vector<SSent> Sent()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns a copy made under the lock, so the caller can compare it without holding the
        // mutex.
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<SSent> sent_;
};

}  // namespace

// Each row runs one operation and gives the id text and bytes it must produce. The intervals show
// the byte order: 600 is 0x0258, 10240 is 0x2800, and 20 is 0x0014, whose zero high byte must
// still be sent.
TEST(SecureBeaconConnector, EachOperationIsOneRawCommand)
{
    const Bytes advertising = {0x1A, 0xFF, 0x4C, 0x00};
    const Bytes address = {0xC1, 0x02, 0x03, 0x04, 0x05, 0x06};
    const struct {
        const char* name;
        std::function<void(KTR540Connector&)> operation;
        SSent expected;
    } cases[] = {
        {"broadcaster role", [](KTR540Connector& c) { c.SetRoleToBroadcaster(); }, {"177", {}}},
        {"advertising data", [&](KTR540Connector& c) { c.SetAdvertisingData(advertising); }, {"178", advertising}},
        {"empty advertising data", [](KTR540Connector& c) { c.SetAdvertisingData({}); }, {"178", {}}},
        {"address", [&](KTR540Connector& c) { c.SetBtAddress(address); }, {"182", address}},
        {"tx power", [](KTR540Connector& c) { c.SetTxPower(7); }, {"183", {7}}},
        {"interval 600, high byte first",
         [](KTR540Connector& c) { c.SetAdvertisingInterval(600); },
         {"184", {0x02, 0x58}}},
        {"interval 10240", [](KTR540Connector& c) { c.SetAdvertisingInterval(10240); }, {"184", {0x28, 0x00}}},
        {"interval 20", [](KTR540Connector& c) { c.SetAdvertisingInterval(20); }, {"184", {0x00, 0x14}}},
        {"not connectable", [](KTR540Connector& c) { c.SetModuleConnectable(false); }, {"185", {0}}},
        {"connectable", [](KTR540Connector& c) { c.SetModuleConnectable(true); }, {"185", {1}}},
        {"gpio enable", [](KTR540Connector& c) { c.EnableGPIO(); }, {"32", {1}}},
        {"gpio output", [](KTR540Connector& c) { c.SetGPIOAsOutput(); }, {"33", {10, 2}}},
        {"buzzer on", [](KTR540Connector& c) { c.EnableBuzzer(); }, {"34", {10, 0}}},
        {"buzzer off", [](KTR540Connector& c) { c.DisableBuzzer(); }, {"34", {10, 1}}},
        {"raw id 5", [](KTR540Connector& c) { c.SendCommand(5, {9}); }, {"5", {9}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new connector and recorder per row, so commands cannot carry over.
        KTR540Connector connector;
        Recorder recorder;
        recorder.Attach(connector);
        row.operation(connector);
        // Comparing with a list of one also catches an operation that sends a second command.
        EXPECT_EQ(recorder.Sent(), std::vector<SSent>{row.expected});
    }
}

// Passes if nothing throws: calling an empty std::function would, and on the playing thread that
// would end the process.
TEST(SecureBeaconConnector, WithoutCallbackNothingIsSent)
{
    KTR540Connector connector;
    connector.SetBtAddress({1, 2, 3, 4, 5, 6});
    connector.SendBuzzerControl({0, 1});
    SUCCEED();
}

// Checks the order of the set-up commands, then a pattern with a zero between two real durations.
TEST(SecureBeaconConnector, BuzzerInitialisationAndPatternInOrder)
{
    KTR540Connector connector;
    Recorder recorder;
    recorder.Attach(connector);
    connector.InitializeBuzzer();
    EXPECT_EQ(recorder.Sent(), (std::vector<SSent>{{"32", {1}}, {"33", {10, 2}}, {"34", {10, 1}}}));

    KTR540Connector buzzer;
    Recorder played;
    played.Attach(buzzer);
    const auto start = std::chrono::steady_clock::now();
    // The zero contributes an on and an off with no wait, so three durations give six commands.
    buzzer.SendBuzzerControl({30, 0, 10});
    const auto took = std::chrono::steady_clock::now() - start;
    // Every command is in before the call returns: the playing thread was joined.
    const SSent on{"34", {10, 0}};
    const SSent off{"34", {10, 1}};
    EXPECT_EQ(played.Sent(), (std::vector<SSent>{on, off, on, off, on, off}));
    // Each d above 0 sounds for d ms and rests for d ms.
    EXPECT_GE(took, std::chrono::milliseconds(2 * 30 + 2 * 10));
}
