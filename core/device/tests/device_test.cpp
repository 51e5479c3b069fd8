/*
 * Exercises Device through its public interface, as a record with its own properties and as an
 * ICacheItem. Cases about time start from OldDevice(), whose times of 100 and 200 lie far behind
 * the clock, so a time that was refreshed cannot be mistaken for one that was kept. Other cases
 * build a device from an id alone and look at defaults, property maps, merging and copying. The
 * cases share no state.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/serializer/Json.h"

using Tarnweld::Device;
using Tarnweld::DeviceProperty;
using Tarnweld::ICacheItem;

namespace {

// Whole seconds cut to 32 bits, the unit and width in which the device's times are compared below.
std::uint32_t Now()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

// A device with fixed, old times, read from the flat JSON form.
Device OldDevice(const std::string& id)
{
    // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
    Tarnweld::Serializer::Json json;
    json.Deserialize(R"({"id":")" + id + R"(","created":100,"updated":200})");
    Device device;
    json >> device;
    return device;
}

TEST(Device, IdentityTypeAndValidity)
{
    EXPECT_FALSE(Device().IsValid());
    Device reader("reader1");
    // A state on one side only: the two devices still compare equal because identity rests on the
    // id.
    reader.SetState("uid", std::string("04A2"));
    Device other("reader1");
    EXPECT_TRUE(reader.IsValid());
    EXPECT_TRUE(reader == other);
    EXPECT_TRUE(reader == std::string("reader1"));
    EXPECT_FALSE(reader == Device("reader2"));

    EXPECT_EQ("", reader.GetType());
    // 30 is what a device reports while no validity has been set.
    EXPECT_EQ(30u, reader.GetValidity());
    reader.SetType("nfc_reader");
    reader.SetValidity(120);
    EXPECT_EQ("nfc_reader", reader.GetType());
    EXPECT_EQ(120u, reader.GetValidity());

    // A validity of the wrong native type is reported, not guessed.
    reader.SetAttribute("validity", 60);
    EXPECT_THROW(reader.GetValidity(), Tarnweld::Exception);
}

TEST(Device, PropertiesThroughTheDevice)
{
    Device device("d");
    device.SetState("temperature", 21.5, "C");
    const DeviceProperty temperature = device.GetState("temperature");
    EXPECT_EQ(DeviceProperty::DOUBLE, temperature.Type());
    EXPECT_EQ("C", temperature.Unit());
    // 21.5 is held as a double, and asking for an int throws rather than truncating to 21.
    EXPECT_THROW(temperature.GetProperty<int>(), Tarnweld::Exception);

    // Reading a name that was not set gives an invalid property of type NONE, not an exception.
    const DeviceProperty missing = device.GetAttribute("missing");
    EXPECT_EQ(DeviceProperty::NONE, missing.Type());
    EXPECT_FALSE(missing.IsValid());

    device.SetCommand("set_led", "on");
    device.SetData("raw", std::vector<std::uint8_t>{1, 2});
    EXPECT_TRUE(device.HasCommand("set_led"));
    EXPECT_EQ("on", device.GetCommand("set_led").GetProperty<std::string>());
    device.RemoveCommand("set_led");
    device.ClearData();
    EXPECT_FALSE(device.HasCommand("set_led"));
    EXPECT_TRUE(device.Data().Empty());
    // Removing the command and clearing the data must leave the temperature state alone.
    EXPECT_EQ(1u, device.States().Size());
}

TEST(Device, SettingAPropertyMovesOnlyTheTimeOfUpdate)
{
    Device device = OldDevice("d");
    ASSERT_EQ(100u, device.GetTimeOfCreation());
    ASSERT_EQ(200u, device.GetTimeOfUpdate());

    // The clock is read on both sides of the call, so the check holds even if a second ticks over
    // in between.
    const std::uint32_t before = Now();
    device.SetState("s", 1);
    const std::uint32_t after = Now();
    EXPECT_EQ(100u, device.GetTimeOfCreation());
    EXPECT_GE(device.GetTimeOfUpdate(), before);
    EXPECT_LE(device.GetTimeOfUpdate(), after);

    const Device copy(device);
    Device assigned("other");
    assigned = device;
    // The cast gives both list elements the type const Device*; without it the list type could not
    // be deduced.
    for (const Device* result : {&copy, static_cast<const Device*>(&assigned)}) {
        EXPECT_EQ("d", result->GetId());
        EXPECT_EQ(100u, result->GetTimeOfCreation());
        EXPECT_EQ(device.GetTimeOfUpdate(), result->GetTimeOfUpdate());
        EXPECT_EQ(1, result->GetState("s").GetProperty<int>());
    }
}

TEST(Device, MergeReplacesWholeMapsOfTheSameDeviceOnly)
{
    Device stored = OldDevice("reader1");
    stored.SetState("only_here", 1);
    stored.SetState("shared", 1);
    stored.SetAttribute("type", "nfc_reader");
    const std::uint32_t created = stored.GetTimeOfCreation();

    // A different id makes the merge do nothing, so "shared" stays 1 rather than becoming 2.
    Device otherId = OldDevice("reader2");
    otherId.SetState("shared", 2);
    stored |= otherId;
    EXPECT_TRUE(stored.HasState("only_here"));
    EXPECT_EQ(1, stored.GetState("shared").GetProperty<int>());

    Device report = OldDevice("reader1");
    report.SetState("shared", 2);
    // Merging through the cache interface behaves the same.
    static_cast<ICacheItem&>(stored) |= static_cast<const ICacheItem&>(report);
    // The state map {only_here, shared} was replaced by the report's {shared}, not joined with it.
    // The type attribute goes the same way, since the report carries no attributes.
    EXPECT_FALSE(stored.HasState("only_here"));
    EXPECT_FALSE(stored.HasAttribute("type"));
    EXPECT_EQ(2, stored.GetState("shared").GetProperty<int>());
    EXPECT_EQ(created, stored.GetTimeOfCreation());
    EXPECT_EQ(report.GetTimeOfUpdate(), stored.GetTimeOfUpdate());

    // An item that is not a device is ignored rather than misread.
    ICacheItem plain(5);
    static_cast<ICacheItem&>(stored) |= plain;
    static_cast<ICacheItem&>(stored) = plain;
    EXPECT_EQ("reader1", stored.GetId());
    EXPECT_EQ(2, stored.GetState("shared").GetProperty<int>());
}

TEST(Device, CopiesLeaveTheCacheFieldsButClonesTakeThem)
{
    Device device("d");
    device.SetState("s", 3);
    device.SetValidityTime(90);
    device.UpdateTime(12);

    // The copy starts with fresh cache fields, 30 and 0, in place of the source's 90 and 12.
    const Device copy(device);
    EXPECT_EQ(30u, copy.GetValidityTime());
    EXPECT_EQ(0u, copy.GetElapsedTime());

    const std::shared_ptr<ICacheItem> clone = device.Clone();
    // The cast succeeds only if the clone is a real Device and was not sliced down to its base.
    const auto* cloned = dynamic_cast<const Device*>(clone.get());
    ASSERT_NE(nullptr, cloned);
    EXPECT_NE(static_cast<const void*>(cloned), static_cast<const void*>(&device));
    EXPECT_EQ(90u, cloned->GetValidityTime());
    EXPECT_EQ(12u, cloned->GetElapsedTime());
    EXPECT_EQ(3, cloned->GetState("s").GetProperty<int>());
    EXPECT_EQ(device.GetTimeOfUpdate(), cloned->GetTimeOfUpdate());
}

TEST(Device, SharedDevicesHandOutPointersToThemselves)
{
    // shared_from_this() needs an object already owned by a shared_ptr, so a local Device as in
    // the other cases would not do.
    const auto device = std::make_shared<Device>("d");
    const std::shared_ptr<ICacheItem> self = device->shared_from_this();
    EXPECT_EQ(static_cast<ICacheItem*>(device.get()), self.get());
}

}  // namespace
