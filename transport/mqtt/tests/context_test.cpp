// Context and client behaviour that needs no broker: every case here would
// have to reach the network if the code under test made a library call it
// should not make.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "MqttTestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/transport/mqtt/Client.h"

namespace {

using namespace Tarnweld::Transport::MQTT;
using Tarnweld::Crypto;
using Tarnweld::Exception;
using Tarnweld::Testing::TemporaryDirectory;

// The whole suite uses a secret key file in its own directory, named by an environment variable.
// That variable is process-wide, so a test that changes it has to set it back.
class MqttContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<TemporaryDirectory>();
        ::setenv(Crypto::kSecretKeyFileVariable, (directory_->Path() / "secret.key").c_str(), 1);
        // Encrypting creates the key file if there is none, so the call is made for that effect
        // and its result is dropped.
        Crypto::EncryptPassword("creates the key file");
    }
    static void TearDownTestSuite()
    {
        ::unsetenv(Crypto::kSecretKeyFileVariable);
        directory_.reset();
    }

    // Nothing listens on the port just probed, so a connection attempt would be refused quickly
    // instead of hanging.
    static SConnection Unreachable()
    {
        SConnection connection;
        connection.host = "127.0.0.1";
        connection.port = Tarnweld::Testing::FreePort();
        return connection;
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    Client client_;
};

std::unique_ptr<TemporaryDirectory> MqttContextTest::directory_;

TEST_F(MqttContextTest, ClientIdIsKeptOrAFreshUuid)
{
    // The empty braces stand for default settings. Creating a context opens no connection, so it
    // needs no host.
    const Context given("given", "my-client", {}, {}, {}, {});
    EXPECT_EQ(given.GetClientId(), "my-client");
    EXPECT_EQ(given.GetContextId(), "given");

    // The pattern of a random UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    // Its 32 digits and 4 hyphens make up the length of 36 checked below.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const Context generated("generated", "", {}, {}, {}, {});
        EXPECT_EQ(generated.GetClientId().size(), 36u);
        EXPECT_TRUE(std::regex_match(generated.GetClientId(), uuid)) << generated.GetClientId();
        // The set drops duplicates, so a size of 3 at the end means that all three ids differ.
        seen.insert(generated.GetClientId());
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MqttContextTest, ClientIdTheLibraryRefusesFailsCreation)
{
    // Not valid UTF-8: the library refuses it with EINVAL.
    try {
        // The byte 0xff occurs nowhere in valid UTF-8. The constructor itself throws, so no
        // half-made context is left.
        Context context("bad-id", "\xff\xfe", {}, {}, {}, {});
        FAIL() << "created a context with an invalid client id";
    } catch (const Exception& error) {
        // Both sides are character pointers, which EXPECT_EQ would compare by address. Error 22 is
        // EINVAL on Linux.
        EXPECT_STREQ(error.what(),
                     "[ EXCEPTION ] MQTT: unable to create context: bad-id. Reason: 14 / 22 [ Invalid argument ]");
    }
}

TEST_F(MqttContextTest, VersionIsTheLibraryVersion)
{
    int major = 0, minor = 0, revision = 0;
    // Asks the library loaded at run time, which may differ from the headers the test was built
    // with.
    mosquitto_lib_version(&major, &minor, &revision);
    EXPECT_EQ(client_.GetVersion(),
              std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision));
}

TEST_F(MqttContextTest, EmptyMessagesAndTopicsAreRefusedWithoutACall)
{
    // Not connected: any library call would fail and throw.
    Context context("offline", "", Unreachable(), {}, {}, {});
    // The return value tells the two outcomes apart: false means refused beforehand, while a
    // failing library call throws.
    EXPECT_FALSE(client_.Publish(context, "", "some/topic"));
    EXPECT_FALSE(client_.Subscribe(context, ""));
    EXPECT_FALSE(client_.Unsubscribe(context, ""));
    // The counter-check: with a payload and a topic the call does reach the library and throws, so
    // the three calls above must have returned earlier.
    EXPECT_THROW(client_.Publish(context, "payload", "some/topic"), Exception);
}

TEST_F(MqttContextTest, CleanedUpContextRefusesConnectAndPublish)
{
    Context context("cleaned", "", Unreachable(), {}, {}, {});
    // Releases the library's client while the context object lives on. From here Publish answers
    // false, Connect throws, and Disconnect returns quietly.
    context.CleanupMosquitto();
    EXPECT_EQ(context.GetMosquitto(), nullptr);
    EXPECT_FALSE(client_.Publish(context, "payload", "some/topic"));
    try {
        client_.Connect(context);
        FAIL() << "connected without a library client";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "[ EXCEPTION ] MQTT: context is not initialized.");
    }
    client_.Disconnect(context);  // harmless without a client
}

// The settings are applied in the constructor, so a bad one shows up there, before any connection.
// Each row departs from the defaults in one setting.
TEST_F(MqttContextTest, SettingsTheLibraryRefusesThrowWithTheirTexts)
{
    struct SCase {
        const char* name;
        STLSOptions tls;
        SCredentials credentials;
        SLastWillTestament will;
        std::string expected;  // empty: must be accepted
    };
    STLSOptions missingCa;
    missingCa.caFile = "/nonexistent/ca.crt";
    STLSOptions badVersion;
    badVersion.tlsVersion = "tlsv9";
    STLSOptions nothing;  // no TLS at all: no call that could fail
    nothing.certificateRequirements = 0;
    // A will is published to one concrete topic, while "#" is a wildcard allowed only in
    // subscription filters.
    SLastWillTestament wildcardWill{"will/#", "gone", 0, false};
    SLastWillTestament emptyPayloadWill{"will/#", "", 0, false};
    // The password field takes the encrypted form made by EncryptPassword; plain text like this
    // fails on decryption.
    SCredentials malformed{"user", "not an encrypted password"};
    // An empty password counts as none given, so there is nothing to decrypt and creation has to
    // succeed.
    SCredentials userOnly{"user", ""};

    // Reason 3 in these texts is MOSQ_ERR_INVAL. Unlike code 14 it has no errno, so the library's
    // own description follows it.
    const SCase cases[] = {
        {"missing CA file",
         missingCa,
         {},
         {},
         "unable to set TLS for: ctx. Reason: 3 - Invalid function arguments provided."},
        {"unknown TLS version",
         badVersion,
         {},
         {},
         "unable to set TLS options for: ctx. Reason: 3 - Invalid function arguments provided."},
        {"no TLS", nothing, {}, {}, ""},
        {"wildcard will topic",
         {},
         {},
         wildcardWill,
         "unable to set LWT for: ctx. Reason: 3 - Invalid function arguments provided."},
        // The will is not set at all, so its bad topic goes unnoticed.
        {"will without payload", {}, {}, emptyPayloadWill, ""},
        {"malformed password",
         {},
         malformed,
         {},
         "unable to set credentials for: ctx. Reason: the password cannot be decrypted: Crypto: encrypted password is "
         "malformed."},
        {"user without password", {}, userOnly, {}, ""},
    };
    for (const auto& testCase : cases) {
        // Adds the row's name to any failure inside the loop, which would otherwise not say which
        // case it was.
        SCOPED_TRACE(testCase.name);
        try {
            Context context("ctx", "", Unreachable(), testCase.tls, testCase.credentials, testCase.will);
            // Reached only if creation succeeded, so a row that expects an error fails here. A row
            // that expects success but throws fails in the handler, where its empty text does not
            // match the message.
            EXPECT_TRUE(testCase.expected.empty());
            EXPECT_NE(context.GetMosquitto(), nullptr);
        } catch (const Exception& error) {
            EXPECT_EQ(error.what(), Exception::BuildExceptionMessage("MQTT", testCase.expected));
        }
    }
}

// Tries one encrypted password under three key files in turn: another one, a missing one and the
// one it was made with.
TEST_F(MqttContextTest, UndecryptablePasswordIsAClearError)
{
    const std::string encrypted = Crypto::EncryptPassword("broker password");
    const TemporaryDirectory other;
    const std::string otherKey = (other.Path() / "secret.key").string();
    ::setenv(Crypto::kSecretKeyFileVariable, otherKey.c_str(), 1);
    // The variable is looked up anew on each use, so the setenv above already applies and the new
    // key lands in the other directory.
    const std::string otherEncrypted = Crypto::EncryptPassword("x");  // makes the other key file
    (void)otherEncrypted;
    try {
        Context context("ctx", "", {}, {}, {"user", encrypted}, {});
        // ADD_FAILURE lets the test go on, where FAIL would return and leave the variable pointing
        // at the wrong key file.
        ADD_FAILURE() << "accepted a password made with another secret";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), Exception::BuildExceptionMessage(
                                    "MQTT",
                                    "unable to set credentials for: ctx. Reason: the password cannot be "
                                    "decrypted: Crypto: encrypted password does not verify with secret key "
                                    "file " +
                                        otherKey + "."));
    }
    // No encryption runs under this path, so the file stays missing. Decrypting reports that and
    // does not create a key.
    const std::string missingKey = (other.Path() / "missing.key").string();
    ::setenv(Crypto::kSecretKeyFileVariable, missingKey.c_str(), 1);
    try {
        Context context("ctx", "", {}, {}, {"user", encrypted}, {});
        ADD_FAILURE() << "accepted a password without a key file";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(),
                  Exception::BuildExceptionMessage("MQTT",
                                                   "unable to set credentials for: ctx. Reason: the password cannot be "
                                                   "decrypted: Crypto: secret key file " +
                                                       missingKey + " does not exist."));
    }
    ::setenv(Crypto::kSecretKeyFileVariable, (directory_->Path() / "secret.key").c_str(), 1);
    // The same password works again with its own key, so the two errors above came from the key
    // files and not from the password.
    EXPECT_NO_THROW(Context("ctx", "", {}, {}, {"user", encrypted}, {}));
}

// Calls the function directly in the way OpenSSL does when it reads an encrypted key: it fills the
// buffer and returns the number of bytes, with 0 meaning no pass phrase.
TEST_F(MqttContextTest, KeyFilePasswordCallbackCopiesTheDecryptedPassPhrase)
{
    Context context("ctx", "", {}, {}, {}, {});
    char buffer[64] = {};
    void* library = context.GetMosquitto();  // what OpenSSL hands back to the callback
    EXPECT_EQ(Context::KeyFilePasswordCallback(buffer, sizeof buffer, 0, library), 0);  // no context yet
    // Links the library's client back to the context, without which the callback cannot find the
    // stored pass phrase.
    context.SetUserData(&context);
    EXPECT_EQ(Context::KeyFilePasswordCallback(buffer, sizeof buffer, 0, library), 0);  // no pass phrase yet

    context.SetKeyFilePassword(Crypto::EncryptPassword("pass phrase"));
    // "pass phrase" has 4 + 1 + 6 = 11 characters. The result counts no terminator, so the string
    // below is built with an explicit length.
    ASSERT_EQ(Context::KeyFilePasswordCallback(buffer, sizeof buffer, 0, library), 11);
    EXPECT_EQ(std::string(buffer, 11), "pass phrase");
    char small[4] = {};
    // A buffer that is too short gets as much as fits, here 4 of the 11 bytes, and no terminator.
    ASSERT_EQ(Context::KeyFilePasswordCallback(small, sizeof small, 0, library), 4);
    EXPECT_EQ(std::string(small, 4), "pass");

    Tarnweld::Testing::Recorder recorder;
    recorder.Attach(context);
    // Storing the value does not check it; decryption happens only when the callback runs. There
    // the failure gives 0 and a log line instead of an exception, which would have to pass through
    // OpenSSL's C code.
    context.SetKeyFilePassword("garbage");
    EXPECT_EQ(Context::KeyFilePasswordCallback(buffer, sizeof buffer, 0, library), 0);
    // The callback ran on this thread, so its log line is already recorded and needs no waiting.
    EXPECT_TRUE(recorder.LogContains(Context::kLogLevelError,
                                     "unable to decrypt the key file password for: ctx. Reason: Crypto: encrypted "
                                     "password is malformed."));
}

}  // namespace
