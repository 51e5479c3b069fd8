/*
 * Checks how a DeviceProperty chooses its type, returns its value and prints it, and how a
 * DevicePropertyMap keeps properties by name. One rule runs through the value tests: a property
 * reports one of a few types but holds numbers in the C++ type they were set from, and a typed
 * read must name exactly that type. Errors are compared by their full text through ErrorOf.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/DeviceProperty.h"
#include "tarnweld/core/DevicePropertyMap.h"

using Tarnweld::DeviceProperty;
using Tarnweld::DevicePropertyMap;
using Tarnweld::Exception;

namespace {

// Turns the outcome of a call into text, so that success and failure can be compared alike. An
// exception of another type is not caught here and fails the test.
template <typename Call>
std::string ErrorOf(Call call)
{
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    }
    return "no exception";
}

std::string Text(const DeviceProperty& property)
{
    std::ostringstream stream;
    stream << property;
    return stream.str();
}

// The tail reads like the what() text of std::bad_any_cast, whose wording the C++ standard leaves
// to the library, so this expectation depends on the standard library in use.
const std::string kCastError = "[ EXCEPTION ] DeviceProperty: Property cast error: bad any_cast";

struct NativeCase {
    const char* label;
    DeviceProperty property;
    DeviceProperty::EType type;
    // Reading back as the wider type of the property type fails for the
    // narrower native types: the value keeps the type it was set from.
    std::function<void(const DeviceProperty&)> readAsPropertyType;
    bool readsAsPropertyType;
};

TEST(DeviceProperty, NativeTypesMapToPropertyTypesAndKeepTheirOwnType)
{
    // Rows with false are the narrower types: a short of -1 is reported as INT32, yet reading it
    // as int fails because the stored value is still a short. The last row shows that a std::any
    // is unwrapped and typed by its content, not stored as an any within an any.
    const NativeCase cases[] = {
        {"string", DeviceProperty(std::string("x"), ""), DeviceProperty::STRING,
         [](const DeviceProperty& p) { p.GetProperty<std::string>(); }, true},
        {"char pointer", DeviceProperty("x", ""), DeviceProperty::STRING,
         [](const DeviceProperty& p) { p.GetProperty<std::string>(); }, true},
        {"bytes", DeviceProperty(std::vector<std::uint8_t>{1}, ""), DeviceProperty::BYTES,
         [](const DeviceProperty& p) { p.GetProperty<std::vector<std::uint8_t>>(); }, true},
        {"int", DeviceProperty(-1, ""), DeviceProperty::INT32, [](const DeviceProperty& p) { p.GetProperty<int>(); },
         true},
        {"short", DeviceProperty(static_cast<short>(-1), ""), DeviceProperty::INT32,
         [](const DeviceProperty& p) { p.GetProperty<int>(); }, false},
        {"signed char", DeviceProperty(static_cast<signed char>(-1), ""), DeviceProperty::INT32,
         [](const DeviceProperty& p) { p.GetProperty<int>(); }, false},
        {"unsigned", DeviceProperty(1u, ""), DeviceProperty::UINT32,
         [](const DeviceProperty& p) { p.GetProperty<unsigned>(); }, true},
        {"unsigned short", DeviceProperty(static_cast<unsigned short>(1), ""), DeviceProperty::UINT32,
         [](const DeviceProperty& p) { p.GetProperty<unsigned>(); }, false},
        {"unsigned char", DeviceProperty(static_cast<unsigned char>(1), ""), DeviceProperty::UINT32,
         [](const DeviceProperty& p) { p.GetProperty<unsigned>(); }, false},
        {"long long", DeviceProperty(1LL, ""), DeviceProperty::INT64,
         [](const DeviceProperty& p) { p.GetProperty<long long>(); }, true},
        {"unsigned long long", DeviceProperty(1ULL, ""), DeviceProperty::UINT64,
         [](const DeviceProperty& p) { p.GetProperty<unsigned long long>(); }, true},
        {"double", DeviceProperty(1.0, ""), DeviceProperty::DOUBLE,
         [](const DeviceProperty& p) { p.GetProperty<double>(); }, true},
        {"float", DeviceProperty(1.0f, ""), DeviceProperty::DOUBLE,
         [](const DeviceProperty& p) { p.GetProperty<double>(); }, false},
        {"bool", DeviceProperty(true, ""), DeviceProperty::BOOL, [](const DeviceProperty& p) { p.GetProperty<bool>(); },
         true},
        {"type-erased int", DeviceProperty(std::any(7), ""), DeviceProperty::INT32,
         [](const DeviceProperty& p) { p.GetProperty<int>(); }, true},
    };
    for (const NativeCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.type, c.property.Type());
        EXPECT_TRUE(c.property.IsValid());
        const std::string error = ErrorOf([&] { c.readAsPropertyType(c.property); });
        EXPECT_EQ(c.readsAsPropertyType ? "no exception" : kCastError, error);
    }
}

TEST(DeviceProperty, ReadErrorsAndUnsupportedTypes)
{
    // An empty property has a message of its own, distinct from the cast error a filled one gives
    // for the wrong type.
    const DeviceProperty empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(DeviceProperty::NONE, empty.Type());
    EXPECT_EQ("[ EXCEPTION ] DeviceProperty: Property doesn't have a value.",
              ErrorOf([&] { empty.GetProperty<int>(); }));

    const DeviceProperty temperature(21.5, "C");
    EXPECT_EQ(kCastError, ErrorOf([&] { temperature.GetProperty<int>(); }));
    EXPECT_EQ("C", temperature.Unit());
    // Asking for std::any returns the value still type-erased, so it works whatever the property
    // holds.
    EXPECT_EQ(21.5, std::any_cast<double>(temperature.GetProperty<std::any>()));

    const std::string unsupported = "[ EXCEPTION ] DeviceProperty: PropertyValue Type not supported";
    DeviceProperty property(5, "V");
    // A string_view is refused although it is text, and so is an empty any, which means that
    // SetProperty cannot be used to empty a property.
    EXPECT_EQ(unsupported, ErrorOf([&] { property.SetProperty(std::any(std::string_view("x")), ""); }));
    EXPECT_EQ(unsupported, ErrorOf([&] { property.SetProperty(std::any(), ""); }));
    // A refused value leaves the property as it was.
    EXPECT_EQ(5, property.GetProperty<int>());
    EXPECT_EQ("V", property.Unit());
}

TEST(DeviceProperty, CharacterPointersAreStoredAsTheirText)
{
    char buffer[] = "abc";
    DeviceProperty fromPointer(static_cast<char*>(buffer), "");
    DeviceProperty fromErased(std::any(static_cast<const char*>(buffer)), "");
    // Changing the source after both properties are made shows that they own a copy of the text
    // and do not keep the pointer, even when it came inside a std::any.
    buffer[0] = 'X';
    EXPECT_EQ("abc", fromPointer.GetProperty<std::string>());
    EXPECT_EQ("abc", fromErased.GetProperty<std::string>());
    // A null pointer becomes empty text; building a std::string straight from it would be
    // undefined behaviour.
    EXPECT_EQ("", DeviceProperty(static_cast<const char*>(nullptr), "").GetProperty<std::string>());
}

TEST(DeviceProperty, TextForm)
{
    // Bytes print as two lower-case hex digits each, between brackets that remain when there are
    // none. Doubles print with six decimals, so 1.5 gives 1.500000, and an empty property prints a
    // fixed text instead of throwing.
    const struct {
        DeviceProperty property;
        const char* text;
    } cases[] = {
        {DeviceProperty(), "invalid valude type!"},
        {DeviceProperty("hello", ""), "hello"},
        {DeviceProperty(std::vector<std::uint8_t>{0x0a, 0xff, 0x01}, ""), "[ 0a ff 01 ]"},
        {DeviceProperty(std::vector<std::uint8_t>{}, ""), "[ ]"},
        {DeviceProperty(-42, ""), "-42"},
        {DeviceProperty(4000000000u, ""), "4000000000"},
        {DeviceProperty(-5000000000LL, ""), "-5000000000"},
        {DeviceProperty(std::numeric_limits<unsigned long long>::max(), ""), "18446744073709551615"},
        {DeviceProperty(1.5, ""), "1.500000"},
        {DeviceProperty(false, ""), "false"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Text(c.property));
    }
}

TEST(DevicePropertyMap, LookupInsertAndRemove)
{
    DevicePropertyMap map("states");
    EXPECT_EQ("states", map.GetName());
    EXPECT_TRUE(map.Empty());
    EXPECT_FALSE(map.GetProperty("missing").IsValid());

    map.SetProperty("t", DeviceProperty(1, "C"));
    // The second call replaces value and unit together and adds no entry.
    map.SetProperty("t", DeviceProperty(2, "K"));
    EXPECT_EQ(1u, map.Size());
    EXPECT_EQ(2, map.GetProperty("t").GetProperty<int>());
    EXPECT_EQ("K", map.GetProperty("t").Unit());

    // The entry now exists without a value, so HasProperty and IsValid disagree. GetProperty alone
    // cannot tell this from a missing name, since it returns an empty property for both.
    map["new"];  // inserts an empty property
    EXPECT_TRUE(map.HasProperty("new"));
    EXPECT_FALSE(map.GetProperty("new").IsValid());

    // The copy is independent: it keeps "t" and "new" while the original loses "t". Removing an
    // absent name does nothing.
    DevicePropertyMap copy = map;
    map.RemoveProperty("t");
    map.RemoveProperty("absent");
    EXPECT_EQ(1u, map.Size());
    EXPECT_EQ(2u, copy.Size());
    EXPECT_EQ("states", copy.GetName());
    map.Clear();
    EXPECT_TRUE(map.Empty());
}

}  // namespace
