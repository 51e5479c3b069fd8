/*
 * Runs sequences of changes against a topology and compares the resulting JSON text and the
 * collected warnings with fixed expectations. RecordingTopology overrides the logging hook, so a
 * case can tell a change that is ignored silently from one that is ignored with a warning. Two
 * further tests parse the document back to check escaping, and let several threads register,
 * remove and read at the same time.
 */
#include "Topology.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Tarnweld;
using Tarnweld::Core::Topology::Topology;

namespace {

// Keeps the warnings instead of sending them to a log server.
class RecordingTopology : public Topology {
public:
    // Levels other than WARN are dropped, so a case need not list them. The lock is needed because
    // the concurrent test changes one topology from several threads, and each of them may end up
    // here.
    void Log(const std::string& message, const Log::LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> lock(warningsMutex_);
        if (level == Log::LogLevel::WARN) {
            warnings_.push_back(message);
        }
    }

    // Returns a copy made under the lock, so the caller can compare it after the lock is released.
    std::vector<std::string> Warnings()
    {
        std::lock_guard<std::mutex> lock(warningsMutex_);
        return warnings_;
    }

private:
    std::mutex warningsMutex_;  // guards warnings_
    std::vector<std::string> warnings_;
};

// The warnings are compared as a whole vector: a missing one, an extra one or a different order
// fails the case.
struct TopologyCase {
    const char* name;
    std::function<void(Topology&)> changes;
    const char* document;
    std::vector<std::string> warnings;
};

}  // namespace

TEST(Topology, DocumentAndWarningsFollowEachChange)
{
    const TopologyCase cases[] = {
        {"Empty", [](Topology&) {}, R"({"applications":[],"interfaces":{}})", {}},
        {"ExampleSortsDevices",
         [](Topology& t) {
             t.AddApplication("a1");
             t.AddInterface("i1");
             // Added in reverse, so the expected d1, d2 cannot come from insertion order.
             t.AddDevice("i1", "d2");
             t.AddDevice("i1", "d1");
         },
         R"({"applications":["a1"],"interfaces":{"i1":["d1","d2"]}})",
         {}},
        {"ByteWiseOrder",
         [](Topology& t) {
             // Bytes decide the order: 'B' (0x42) comes before 'a' (0x61), and "a10" before "a9"
             // because '1' is less than '9'. Numeric or case-blind sorting would give another
             // document.
             for (const char* id : {"a9", "a10", "b", "B"}) {
                 t.AddApplication(id);
                 t.AddInterface(std::string("i-") + id);
             }
         },
         R"({"applications":["B","a10","a9","b"],"interfaces":{"i-B":[],"i-a10":[],"i-a9":[],"i-b":[]}})",
         {}},
        {"DuplicateApplication",
         [](Topology& t) {
             t.AddApplication("a1");
             t.AddApplication("a1");
         },
         R"({"applications":["a1"],"interfaces":{}})",
         {"application already registered: a1"}},
        {"DuplicateInterfaceKeepsItsDevices",
         [](Topology& t) {
             t.AddInterface("i1");
             t.AddDevice("i1", "d1");
             // The second registration must leave the existing entry alone; replacing it with an
             // empty one would lose d1.
             t.AddInterface("i1");
         },
         R"({"applications":[],"interfaces":{"i1":["d1"]}})",
         {"interface already registered: i1"}},
        {"DuplicateDeviceSilentlyOnce",
         [](Topology& t) {
             t.AddInterface("i1");
             t.AddDevice("i1", "d1");
             // Unlike a repeated application or interface, a repeated device is expected to cause
             // no warning.
             t.AddDevice("i1", "d1");
         },
         R"({"applications":[],"interfaces":{"i1":["d1"]}})",
         {}},
        {"DeviceOfUnknownInterface",
         [](Topology& t) {
             t.AddInterface("i1");
             // Adding to an unknown interface must not create it, so i2 stays out of the document
             // and the removal that follows warns a second time.
             t.AddDevice("i2", "d1");
             t.RemoveDevice("i2", "d1");
         },
         R"({"applications":[],"interfaces":{"i1":[]}})",
         {"Device interface not found in topology: i2", "Device interface not found in topology: i2"}},
        {"RemovingInterfaceRemovesItsDevices",
         [](Topology& t) {
             t.AddInterface("i1");
             t.AddInterface("i2");
             t.AddDevice("i1", "d1");
             t.AddDevice("i2", "d2");
             t.RemoveInterface("i1");
             // Removing an unknown interface or application is expected to pass without a warning.
             t.RemoveInterface("unknown");
             t.RemoveApplication("unknown");
         },
         R"({"applications":[],"interfaces":{"i2":["d2"]}})",
         {}},
        {"RemoveDeviceFromGivenInterfaceOnly",
         [](Topology& t) {
             t.AddInterface("i1");
             t.AddInterface("i2");
             t.AddDevice("i1", "d1");
             t.AddDevice("i2", "d1");
             // Both interfaces hold a d1; naming i2 must leave the copy under i1 in place.
             t.RemoveDevice("i2", "d1");
             t.RemoveDevice("i2", "never-added");
         },
         R"({"applications":[],"interfaces":{"i1":["d1"],"i2":[]}})",
         {}},
        {"RemoveDeviceByIdHitsFirstInterfaceInNameOrder",
         [](Topology& t) {
             // i2 is registered before i1, so the case tells name order from insertion order when
             // the device is later removed by id alone.
             t.AddInterface("i2");
             t.AddInterface("i1");
             t.AddDevice("i2", "d1");
             t.AddDevice("i1", "d1");
             t.RemoveDevice("d1");
             // No interface holds d9, and the search by id reports that, whereas the removal of an
             // absent device from a known interface stays silent.
             t.RemoveDevice("d9");
         },
         R"({"applications":[],"interfaces":{"i1":[],"i2":["d1"]}})",
         {"Unable to find device in topology: d9"}},
        {"RemoveApplication",
         [](Topology& t) {
             t.AddApplication("a1");
             t.AddApplication("a2");
             t.RemoveApplication("a1");
         },
         R"({"applications":["a2"],"interfaces":{}})",
         {}},
        {"IdsAreEscaped",
         [](Topology& t) {
             // The C++ escapes here produce real quote, backslash, tab and newline bytes. The raw
             // string below spells out the JSON escapes that must replace them.
             t.AddApplication("quote\"back\\slash");
             t.AddInterface("tab\tif");
             t.AddDevice("tab\tif", "new\nline");
         },
         R"({"applications":["quote\"back\\slash"],"interfaces":{"tab\tif":["new\nline"]}})",
         {}},
    };

    for (const TopologyCase& topologyCase : cases) {
        SCOPED_TRACE(topologyCase.name);
        // A fresh object for each case keeps entries and warnings from leaking into the next one.
        RecordingTopology topology;
        topologyCase.changes(topology);
        Serializer::Json json;
        topology.GetTopology(json);
        EXPECT_TRUE(json.IsValid());
        EXPECT_EQ(json.Serialize(), topologyCase.document);
        EXPECT_EQ(topology.Warnings(), topologyCase.warnings);
    }
}

TEST(Topology, EscapedIdsReadBackUnchanged)
{
    RecordingTopology topology;
    const std::string application = "a\"1\\";
    // Two bytes, 'i' and the control character 0x01, which JSON text may carry only in escaped
    // form.
    const std::string interface = std::string("i\x01", 2);
    topology.AddApplication(application);
    topology.AddInterface(interface);
    topology.AddDevice(interface, "d\"");

    Serializer::Json json = topology.GetTopology();
    rapidjson::Document& document = json.GetDocument();
    // ASSERT ends the test here, because indexing a value that is not an array would be invalid.
    ASSERT_TRUE(document["applications"].IsArray());
    EXPECT_EQ(std::string(document["applications"][0].GetString()), application);
    ASSERT_TRUE(document["interfaces"].HasMember(interface.c_str()));
    EXPECT_EQ(std::string(document["interfaces"][interface.c_str()][0].GetString()), "d\"");
}

// Four writers, each with its own application and interface, run beside one reader. The final
// counts do not depend on how the threads interleave.
TEST(Topology, ConcurrentRegistrationsAndReadersAgree)
{
    constexpr int kInterfaces = 4;
    constexpr int kDevices = 50;
    RecordingTopology topology;
    std::vector<std::thread> threads;
    for (int i = 0; i < kInterfaces; ++i) {
        threads.emplace_back([&topology, i] {
            const std::string interface = "i" + std::to_string(i);
            topology.AddApplication("a" + std::to_string(i));
            topology.AddInterface(interface);
            for (int d = 0; d < kDevices; ++d) {
                topology.AddDevice(interface, interface + "-d" + std::to_string(d));
            }
            // Every interface loses its odd devices again, by id only.
            for (int d = 1; d < kDevices; d += 2) {
                // The ids carry the interface name as a prefix, so a search by id alone cannot hit
                // a device of another thread. Odd numbers 1 to 49 go, which is 25 of 50.
                topology.RemoveDevice(interface + "-d" + std::to_string(d));
            }
        });
    }
    threads.emplace_back([&topology] {
        for (int round = 0; round < 200; ++round) {
            EXPECT_TRUE(topology.GetTopology().IsValid());
        }
    });
    // Joined before the final snapshot, so that it holds the result of every writer.
    for (std::thread& thread : threads) {
        thread.join();
    }

    Serializer::Json json = topology.GetTopology();
    rapidjson::Document& document = json.GetDocument();
    EXPECT_EQ(document["applications"].Size(), static_cast<rapidjson::SizeType>(kInterfaces));
    EXPECT_EQ(document["interfaces"].MemberCount(), static_cast<rapidjson::SizeType>(kInterfaces));
    for (const auto& member : document["interfaces"].GetObject()) {
        EXPECT_EQ(member.value.Size(), static_cast<rapidjson::SizeType>(kDevices / 2)) << member.name.GetString();
    }
    // No warning means that each removal found its device and no id was registered twice.
    EXPECT_TRUE(topology.Warnings().empty());
}
