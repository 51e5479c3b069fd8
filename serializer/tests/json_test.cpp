/*
 * Pins down what the Json wrapper promises its callers: which texts parse, what exception text a
 * bad one gives, and how a root is written back. Many tests read a text with Deserialize and
 * compare the result of Serialize with a literal, so spacing, member order and number form all
 * count. State is checked as closely as text: IsValid, IsEmpty and Clear are tried after failed
 * parses, on roots that are no objects and after moves. Further tests go to both sides of the
 * limits for number size and nesting depth.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/Json.h"

using Tarnweld::Exception;
using Tarnweld::Serializer::Json;

namespace {

// Hands back the whole exception text, so that one comparison covers the prefix and the code. If
// nothing is thrown, the marker text shows up in the failed comparison; an exception of another
// type passes through and fails the test.
std::string DeserializeError(Json& json, const std::string& text)
{
    try {
        json.Deserialize(text);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

// The root starts as an object and not as RapidJSON's default null, so members can be added
// without a parse first.
TEST(Json, NewDocumentIsValidEmptyObject)
{
    Json json;
    EXPECT_TRUE(json.IsValid());
    EXPECT_TRUE(json.IsEmpty());
    EXPECT_EQ("{}", json.Serialize());
}

// The codes are RapidJSON's published parse error numbers; they are part of
// the message text that callers and logs see.
struct BadText {
    const char* text;
    int code;
};

class JsonBadText : public ::testing::TestWithParam<BadText> {};

TEST_P(JsonBadText, ThrowsWithCodeAndKeepsPreviousRoot)
{
    Json json;
    json.Deserialize(R"({"keep":1})");

    EXPECT_EQ("[ EXCEPTION ] Json: rapidjson parsing error: " + std::to_string(GetParam().code),
              DeserializeError(json, GetParam().text))
        << "text: " << GetParam().text;
    // After a failed parse the verdict and the content differ: the document counts as neither
    // valid nor empty, yet the old root can still be serialized.
    EXPECT_FALSE(json.IsValid());
    EXPECT_FALSE(json.IsEmpty());
    EXPECT_EQ(R"({"keep":1})", json.Serialize());

    // Clear has to drop the recorded error along with the old root, or IsValid would stay false.
    json.Clear();
    EXPECT_TRUE(json.IsValid());
    EXPECT_EQ("{}", json.Serialize());
}

// The overflow cases in numbers: 10e308 is 1e309, 0.5e309 is 5e308 and -1000000007401e301 is about
// -1e313, all beyond the largest double of about 1.8e308. Code 2 stands for text that goes on
// after a complete root, code 1 for text with no root at all.
INSTANTIATE_TEST_SUITE_P(Codes, JsonBadText,
                         ::testing::Values(BadText{"", 1}, BadText{" \n\t", 1}, BadText{"{}{}", 2},
                                           BadText{"{\"a\":1} x", 2}, BadText{"nope", 3}, BadText{"{\"a\":}", 3},
                                           BadText{"{1:2}", 4}, BadText{"{\"a\" 1}", 5}, BadText{"{\"a\":1", 6},
                                           BadText{"[1 2]", 7}, BadText{"\"\\x\"", 10}, BadText{"\"abc", 11},
                                           BadText{"1e400", 13},
                                           // Finite exponents whose value is not: they
                                           // must not become infinities that cannot be
                                           // written back.
                                           BadText{"[10e308]", 13}, BadText{"{\"t\":-1000000007401e301}", 13},
                                           BadText{"[0.5e309]", 13}),
                         [](const ::testing::TestParamInfo<BadText>& info) {
                             // Codes repeat (13 occurs four times), and gtest wants unique test
                             // names made of letters, digits and underscores, so the index goes in
                             // front.
                             return "Case" + std::to_string(info.index) + "Code" + std::to_string(info.param.code);
                         });

TEST(Json, BadTextIntoNewDocumentLeavesItInvalid)
{
    Json json;
    EXPECT_EQ("[ EXCEPTION ] Json: rapidjson parsing error: 1", DeserializeError(json, ""));
    EXPECT_FALSE(json.IsValid());
    EXPECT_FALSE(json.IsEmpty());
    // A good parse is enough to recover; no Clear is needed in between.
    json.Deserialize(R"({"a":true})");
    EXPECT_TRUE(json.IsValid());
}

// Empty means an object without members, so even an empty array is not empty here. Clear has to
// change the root's type back to object, not just remove its elements.
TEST(Json, NonObjectRootIsAcceptedButNotValid)
{
    for (const char* text : {"[]", "[1,\"x\"]", "\"s\"", "5", "null", "true"}) {
        Json json;
        EXPECT_NO_THROW(json.Deserialize(text)) << text;
        EXPECT_FALSE(json.IsValid()) << text;
        EXPECT_FALSE(json.IsEmpty()) << text;
        EXPECT_EQ(text, json.Serialize());
        json.Clear();
        EXPECT_TRUE(json.IsValid() && json.IsEmpty()) << text;
    }
}

TEST(Json, DeserializeReplacesWholeRoot)
{
    Json json;
    json.Deserialize(R"({"a":1,"b":2})");
    json.Deserialize(R"({"c":3})");
    EXPECT_EQ(R"({"c":3})", json.Serialize());
}

TEST(Json, SerializesCompactWithShortestDoubles)
{
    Json json;
    auto& document = json.GetDocument();
    auto& allocator = document.GetAllocator();
    document.AddMember("d", 1.5, allocator);
    document.AddMember("s", "two words", allocator);
    rapidjson::Value list(rapidjson::kArrayType);
    list.PushBack(0.1, allocator).PushBack(-7, allocator).PushBack(rapidjson::Value(), allocator);
    // AddMember moves the list into the document and leaves the local value null, so the list must
    // be filled before this call.
    document.AddMember("list", list, allocator);
    document.AddMember("big", UINT64_C(18446744073709551615), allocator);
    EXPECT_FALSE(json.IsEmpty());
    // 0.1 comes out as typed, not as its long binary expansion. 18446744073709551615 is 2^64 - 1,
    // which survives only as an unsigned 64-bit integer: it does not fit a signed one, and a
    // double would round it.
    EXPECT_EQ(R"({"d":1.5,"s":"two words","list":[0.1,-7,null],"big":18446744073709551615})", json.Serialize());
}

TEST(Json, ReformatsParsedTextCompactly)
{
    Json json;
    // Whitespace after the root is fine, unlike a second root or stray letters there.
    json.Deserialize("{ \"a\" : [ 1 , 2.25 ],\n  \"b\" : { \"c\" : false } }  \n");
    EXPECT_EQ(R"({"a":[1,2.25],"b":{"c":false}})", json.Serialize());
}

TEST(Json, StringsKeepEmbeddedNulAndControlCharacters)
{
    Json json;
    json.Deserialize(R"({"k":"a\u0000b\"\n"})");
    const auto& value = json.GetDocument()["k"];
    // The five characters are a, NUL, b, a quote and a newline. Both sides of the next comparison
    // need an explicit length, since a C string would end at the NUL after one character.
    ASSERT_EQ(5u, value.GetStringLength());
    EXPECT_EQ(std::string("a\0b\"\n", 5), std::string(value.GetString(), value.GetStringLength()));
    EXPECT_EQ(R"({"k":"a\u0000b\"\n"})", json.Serialize());
}

TEST(Json, NumbersNearTheDoubleLimitsStayUsable)
{
    const std::string twoE308 = "2" + std::string(308, '0');
    for (const char* text :
         {"[1.7976931348623157e308]", "[-1.7976931348623157e308]", "[1e-400]", "[1e308]", "[true,false,-0.0,1E+2]"}) {
        Json json;
        EXPECT_NO_THROW(json.Deserialize(text)) << text;
        Json again;
        // The written form has to parse again, which it could not if a number had turned into an
        // infinity.
        EXPECT_NO_THROW(again.Deserialize(json.Serialize())) << text << " -> " << json.Serialize();
    }
    Json json;
    // A 2 with 308 zeros has 309 characters and no exponent, and its value 2e308 is too large for
    // a double. The error offset is 1 because the number starts right after the bracket.
    EXPECT_EQ("[ EXCEPTION ] Json: rapidjson parsing error: 13", DeserializeError(json, "[" + twoE308 + "]"));
    EXPECT_EQ(1u, json.GetDocument().GetErrorOffset());
    // A 1 with 307 zeros has exactly 308 characters and is 1e307: finite, but far too large for an
    // integer type, hence the double.
    EXPECT_NO_THROW(json.Deserialize("[1" + std::string(307, '0') + "]"));
    EXPECT_TRUE(json.GetDocument()[0].IsDouble());
}

TEST(Json, NestingUpToLimitIsAccepted)
{
    const std::string text = std::string(128, '[') + std::string(128, ']');
    Json json;
    EXPECT_NO_THROW(json.Deserialize(text));
    EXPECT_EQ(text, json.Serialize());
}

TEST(Json, DeepNestingFailsInsteadOfExhaustingTheStack)
{
    // One level over the limit, and a megabyte of brackets: without the limit
    // the recursive parser would need far more stack than any thread has.
    for (std::size_t depth : {std::size_t{129}, std::size_t{1} << 20}) {
        Json json;
        const std::string text = std::string(depth, '[') + std::string(depth, ']');
        // The text is cut before the 129th opening bracket, so the parser meets the end where it
        // wants a value. That is code 3, the same as for any other invalid value.
        EXPECT_EQ("[ EXCEPTION ] Json: rapidjson parsing error: 3", DeserializeError(json, text)) << depth;
        EXPECT_FALSE(json.IsValid());
    }
}

TEST(Json, BracketsInsideStringsDoNotCountAsNesting)
{
    const std::string brackets(4096, '[');
    Json json;
    // The key holds an escaped quote followed by a bracket, and the value ends in an escaped quote
    // and a brace. A scan that took either quote for the end of the string would count brackets
    // that are mere text.
    json.Deserialize(R"({"a\"[":")" + brackets + R"(\"{"})");
    EXPECT_TRUE(json.IsValid());
    EXPECT_EQ(brackets + "\"{", json.GetDocument()["a\"["].GetString());
}

TEST(Json, MoveLeavesSourceUsable)
{
    Json source;
    source.Deserialize(R"({"a":1})");
    Json target(std::move(source));
    EXPECT_EQ(R"({"a":1})", target.Serialize());
    // A moved-from document is an empty object again, not null, so it can be read and refilled at
    // once. Move assignment below keeps the same rule.
    EXPECT_TRUE(source.IsValid() && source.IsEmpty());  // NOLINT(bugprone-use-after-move)
    source.Deserialize(R"({"b":2})");
    EXPECT_EQ(R"({"b":2})", source.Serialize());

    Json assigned;
    assigned = std::move(target);
    EXPECT_EQ(R"({"a":1})", assigned.Serialize());
    EXPECT_EQ("{}", target.Serialize());  // NOLINT(bugprone-use-after-move)
}

TEST(Json, StreamOperatorWritesSerializedText)
{
    using Tarnweld::Object::operator<<;
    Json json;
    json.Deserialize(R"({"x":"y"})");
    std::ostringstream out;
    out << json;
    EXPECT_EQ(R"({"x":"y"})", out.str());
}
