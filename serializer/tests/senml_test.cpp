/*
 * Checks the SenML builder from both ends: records streamed in through manipulators and label
 * makers, and the exact JSON text that comes out. A record is open only between RECORD_START and
 * RECORD_STOP, and the tests lean on that order as well as break it. Two conditions are kept apart
 * throughout: the base name decides whether a document may be serialized, the parsed or built
 * array decides whether it is empty. Unlike Json, a failed Deserialize does not throw but shows in
 * IsEmpty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/serializer/SenML.h"

using Tarnweld::Exception;
using Tarnweld::Serializer::SenML;
namespace SENML = Tarnweld::Serializer::SENML;

namespace {

// Reads the expected text byte for byte. Newlines at the end of the file are dropped because
// Serialize writes none, and a missing file throws with its path instead of passing for empty
// text.
std::string ReadFixture(const std::string& name)
{
    const std::string path = std::string(TARNWELD_SOURCE_DIR) + "/serializer/tests/fixtures/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("missing fixture " + path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Returns the exception text, or a marker that makes a missing exception visible in the
// comparison.
std::string SerializeError(const SenML& senml)
{
    try {
        senml.Serialize();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(SenML, ValidOnlyWithBaseNameAndRefusesToSerializeWithout)
{
    SenML senml;
    EXPECT_FALSE(senml.IsValid());
    EXPECT_TRUE(senml.IsEmpty());
    EXPECT_EQ("[ EXCEPTION ] SenML: Serialization failed. Base name empty!", SerializeError(senml));

    // Setting the name turns the same document valid without touching its array, so it is still
    // empty and now serializes.
    senml.SetBaseName("urn:dev:x");
    EXPECT_TRUE(senml.IsValid());
    EXPECT_TRUE(senml.IsEmpty());
    EXPECT_EQ("[]", senml.Serialize());

    EXPECT_EQ("urn:dev:x", SenML("urn:dev:x").GetBaseName());
}

// Base labels, every record label, several records and the escapes of a
// text value, against the exact text.
TEST(SenML, RecordsMatchGoldenText)
{
    SenML senml("urn:dev:gw1:");
    // BASE holds for one label only, as the next pair clears it, so it is repeated for each base
    // label. Here N after BASE gives "bn", while the later N("temp") without it gives "n".
    senml << SENML::RECORD_START << SENML::BASE << SENML::N("urn:dev:gw1:") << SENML::BASE << SENML::T(1700000000ULL)
          << SENML::BASE << SENML::U("Cel") << SENML::BASE << SENML::V(0.5) << SENML::N("temp") << SENML::V(21.25)
          << SENML::RECORD_STOP;
    // The stop clears a base flag that no label used; the next record's
    // labels are plain again.
    senml << SENML::BASE << SENML::RECORD_STOP;
    senml << SENML::RECORD_START << SENML::N("door") << SENML::VB(false) << SENML::T(5ULL) << SENML::RECORD_STOP;
    senml << SENML::RECORD_START << SENML::N("label") << SENML::VS("a\"b\\c\n\t\x01\xc3\xa9\xe2\x82\xac")
          << SENML::UT(60ULL) << SENML::RECORD_STOP;

    EXPECT_EQ(ReadFixture("senml-records.json"), senml.Serialize());
    EXPECT_FALSE(senml.IsEmpty());
}

// Numbers keep their width and signedness: the extremes of each width must
// come out exactly, on 32-bit big-endian targets too.
TEST(SenML, PairMakersWriteTheirLabelAndExactValue)
{
    // Lambdas without captures convert to this plain function pointer, so each pair is made only
    // when its case runs.
    struct Case {
        SENML::Pair (*make)();
        const char* expected;
    };
    // Some values are picked to fail in the next narrower type: 3000000000 is over the 32-bit int
    // maximum of 2147483647, and 10000000000000000000 is over the signed 64-bit maximum of
    // 9223372036854775807. V(5.0) must keep its ".0", so that it reads back as a double.
    const Case cases[] = {
        {[] { return SENML::N("n1"); }, R"({"n":"n1"})"},
        {[] { return SENML::U("%RH"); }, R"({"u":"%RH"})"},
        {[] { return SENML::V(std::numeric_limits<int>::min()); }, R"({"v":-2147483648})"},
        {[] { return SENML::V(std::numeric_limits<unsigned int>::max()); }, R"({"v":4294967295})"},
        {[] { return SENML::V(std::numeric_limits<long long>::min()); }, R"({"v":-9223372036854775808})"},
        {[] { return SENML::V(std::numeric_limits<unsigned long long>::max()); }, R"({"v":18446744073709551615})"},
        {[] { return SENML::V(0.1); }, R"({"v":0.1})"},
        {[] { return SENML::V(5.0); }, R"({"v":5.0})"},
        {[] { return SENML::V(-1e300); }, R"({"v":-1e300})"},
        {[] { return SENML::VS(""); }, R"({"vs":""})"},
        {[] { return SENML::VB(true); }, R"({"vb":true})"},
        {[] { return SENML::VD("-_8"); }, R"({"vd":"-_8"})"},
        {[] { return SENML::S(-1); }, R"({"s":-1})"},
        {[] { return SENML::S(3000000000u); }, R"({"s":3000000000})"},
        {[] { return SENML::S(-5000000000LL); }, R"({"s":-5000000000})"},
        {[] { return SENML::S(10000000000000000000ULL); }, R"({"s":10000000000000000000})"},
        {[] { return SENML::S(2.5); }, R"({"s":2.5})"},
        {[] { return SENML::T(std::numeric_limits<unsigned long long>::max()); }, R"({"t":18446744073709551615})"},
        {[] { return SENML::UT(0ULL); }, R"({"ut":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        SenML senml("x");
        // The temporary pair lives until the end of this statement, which is long enough because
        // the record copies its text.
        senml << SENML::RECORD_START << c.make() << SENML::RECORD_STOP;
        EXPECT_EQ(std::string("[") + c.expected + "]", senml.Serialize());
    }
}

// A text pair keeps its own copy, and the record takes another: neither the
// caller's string nor the pair has to live on.
TEST(SenML, RecordsOwnTheirTexts)
{
    SenML senml("x");
    // Forty characters are too many for the short-string storage inside a RapidJSON value, so a
    // text that was merely pointed at would stay a pointer.
    const SENML::Pair kept = SENML::VS(std::string(40, 'b'));
    std::string name(40, 'a');
    senml << SENML::RECORD_START << SENML::N(name) << kept;
    // The new text has the same length and can reuse the old buffer, so a record that still
    // pointed there would print z instead of a.
    name.assign(40, 'z');
    senml << SENML::RECORD_STOP;
    EXPECT_EQ("[{\"n\":\"" + std::string(40, 'a') + "\",\"vs\":\"" + std::string(40, 'b') + "\"}]", senml.Serialize());
}

TEST(SenML, PairsOutsideARecordAndStopsWithoutStartAddNothing)
{
    SenML senml("x");
    // The first pair finds no open record and is dropped, and the stop after it has nothing to
    // append. After the second stop the record is closed again, so VB is dropped too and one
    // record remains.
    senml << SENML::N("lost") << SENML::RECORD_STOP << SENML::RECORD_START << SENML::N("kept") << SENML::RECORD_STOP
          << SENML::VB(true) << SENML::RECORD_STOP;
    EXPECT_EQ(R"([{"n":"kept"}])", senml.Serialize());
}

TEST(SenML, DeserializeRecordsErrorsWithoutThrowingAndClearEmpties)
{
    SenML senml("x");
    EXPECT_NO_THROW(senml.Deserialize("[{\"n\":"));
    // The recorded parse error makes the document count as not empty, although no array was read.
    // IsValid looks at the base name alone and stays true.
    EXPECT_FALSE(senml.IsEmpty());
    EXPECT_TRUE(senml.IsValid());

    // Parsing "[]" replaces the failed result and its error; the base name is kept, so serializing
    // works straight away.
    senml.Clear();
    EXPECT_TRUE(senml.IsEmpty());
    EXPECT_EQ("[]", senml.Serialize());

    const std::string text = R"([{"bn":"urn:a","n":"t","v":-3},{"n":"u","vs":"on"}])";
    senml.Deserialize(text);
    EXPECT_FALSE(senml.IsEmpty());
    EXPECT_EQ(text, senml.Serialize());
    // Records go on after what was read.
    senml << SENML::RECORD_START << SENML::N("w") << SENML::RECORD_STOP;
    EXPECT_EQ(R"([{"bn":"urn:a","n":"t","v":-3},{"n":"u","vs":"on"},{"n":"w"}])", senml.Serialize());

    // An object is no SenML document: not empty, and a record cannot be
    // appended to it.
    senml.Deserialize("{}");
    EXPECT_FALSE(senml.IsEmpty());
    senml << SENML::RECORD_START << SENML::N("w") << SENML::RECORD_STOP;
    EXPECT_EQ("{}", senml.Serialize());
}

// JSON has no NaN or infinity; half a document must not pass for a whole one.
TEST(SenML, NonFiniteNumberFailsSerialization)
{
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(value);
        SenML senml("x");
        // Streaming the value in succeeds; it is Serialize that notices the writer's refusal and
        // throws.
        senml << SENML::RECORD_START << SENML::N("a") << SENML::V(value) << SENML::RECORD_STOP;
        EXPECT_EQ("[ EXCEPTION ] SenML: Serialization failed. Value not representable in JSON!", SerializeError(senml));
    }
}

TEST(SenML, StreamWritesTheSerializedText)
{
    using SENML::operator<<;
    // The class lives in Serializer but its stream operator in the nested SENML, where
    // argument-dependent lookup does not search, hence the using declaration above.
    SenML senml("x");
    senml << SENML::RECORD_START << SENML::N("a") << SENML::RECORD_STOP;
    std::ostringstream stream;
    stream << senml;
    EXPECT_EQ(R"([{"n":"a"}])", stream.str());

    std::ostringstream invalid;
    // Without a base name Serialize throws before the operator writes anything to the stream.
    EXPECT_THROW(invalid << SenML(), Exception);
}
