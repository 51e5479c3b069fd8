// Credentials and TLS against a real mosquitto broker: one broker with three
// listeners (password, TLS, TLS with client certificates) and a throw-away CA.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <memory>
#include <optional>
#include <string>

#include "MqttTestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/transport/mqtt/Client.h"

namespace {

using namespace Tarnweld::Transport::MQTT;
using Tarnweld::Crypto;
using Tarnweld::Exception;
using namespace Tarnweld::Testing;

// Beginnings of two warnings the client logs. The certificate test completes the first with
// context name, host and port, and searches for the second as it stands.
constexpr const char* kVerificationOff = "TLS broker certificate verification is off for: ";
constexpr const char* kHostNameCheckOff = "TLS host-name check of the broker certificate is off for: ";

// The broker, its files and its ports are static and serve the whole suite, because starting them
// is slow compared with a test. GoogleTest builds a new fixture object for each test, so client_
// is fresh per test but shared by the rows of a table inside one. A test picks its listener by
// port: passwordPort_, tlsPort_ or mutualTlsPort_.
class MqttSecuredBrokerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<TemporaryDirectory>();
        const fs::path& dir = directory_->Path();
        ::setenv(Crypto::kSecretKeyFileVariable, (dir / "secret.key").c_str(), 1);
        // A failed ASSERT only returns from this function, so the steps below are skipped and the
        // tool's log is shown as the reason.
        ASSERT_TRUE(MakeTlsFiles(dir, tls_)) << ReadFile(dir / "openssl.log");
        const fs::path passwords = dir / "passwords";
        // Creates the password file with the one account the password listener knows; the first
        // test logs in with exactly these two values.
        ASSERT_EQ(RunTool({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords.string(), "gateway", "right password"},
                          dir / "passwd.log"),
                  0);

        broker_ = std::make_unique<Broker>(dir);
        bool started = false;
        // A port that was free when asked for can be taken by another process before the broker
        // binds it, so up to three sets are tried. A set with two equal ports also uses up an
        // attempt, since two listeners cannot share one.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            passwordPort_ = FreePort();
            tlsPort_ = FreePort();
            mutualTlsPort_ = FreePort();
            if (passwordPort_ == tlsPort_ || tlsPort_ == mutualTlsPort_ || passwordPort_ == mutualTlsPort_) {
                continue;
            }
            // Both TLS listeners present the same server certificate; they differ only in whether
            // a client certificate is required.
            const std::string tlsFiles = "cafile " + tls_.caFile.string() + "\ncertfile " +
                                         tls_.serverCertificate.string() + "\nkeyfile " + tls_.serverKey.string() +
                                         "\n";
            // per_listener_settings comes first because it makes the access options below belong
            // to the listener they follow. Without it allow_anonymous and password_file would be
            // global, and the password listener could not refuse anonymous clients while the TLS
            // listeners admit them.
            started = broker_->Start(
                "per_listener_settings true\n"
                "listener " +
                std::to_string(passwordPort_) +
                " 127.0.0.1\n"
                "allow_anonymous false\npassword_file " +
                passwords.string() +
                "\n"
                "listener " +
                std::to_string(tlsPort_) +
                " 127.0.0.1\n"
                "allow_anonymous true\n" +
                tlsFiles + "listener " + std::to_string(mutualTlsPort_) +
                " 127.0.0.1\n"
                "allow_anonymous true\nrequire_certificate true\n" +
                tlsFiles);
        }
        ASSERT_TRUE(started) << broker_->Log();
    }
    static void TearDownTestSuite()
    {
        // The broker goes before the directory, as its configuration names password and
        // certificate files stored there.
        broker_.reset();
        ::unsetenv(Crypto::kSecretKeyFileVariable);
        directory_.reset();
    }

    static SConnection Connection(const std::string& host, std::uint16_t port)
    {
        SConnection connection;
        connection.host = host;
        connection.port = port;
        return connection;
    }

    // True once the broker accepted the connection; false when it refused or
    // the connection broke first. Throws what Connect throws.
    bool ConnectAndWaitForAnswer(Context& context, const Recorder& recorder)
    {
        // Listen follows Connect because the answer arrives through callbacks while the network
        // loop runs.
        client_.Connect(context);
        client_.Listen(context);
        EXPECT_TRUE(WaitFor([&] { return !recorder.Connects().empty() || !recorder.Disconnects().empty(); }))
            << broker_->Log();
        // A refusal is also recorded as a connect result, with a non-zero code, so an entry alone
        // does not mean success. The emptiness test guards front() when only a disconnect was seen
        // or the wait ran out.
        return !recorder.Connects().empty() && recorder.Connects().front() == 0;
    }

    // The handshake may fail inside Connect or, when it is not finished by
    // then, on the network thread: then the library logs OpenSSL's error and
    // tries again later, and the broker never answers.
    void ExpectTlsFailure(Context& context, const Recorder& recorder)
    {
        const SConnection& connection = context.GetConnection();
        // First way to fail: Connect throws, and the text must name this host and port and end in
        // code 8. The return skips Listen, since there is no connection to serve.
        try {
            client_.Connect(context);
        } catch (const Exception& error) {
            EXPECT_EQ(error.what(),
                      Exception::BuildExceptionMessage("MQTT", "unable to connect with: " + connection.host + ":" +
                                                                   std::to_string(connection.port) +
                                                                   ". Reason: 8 - A TLS error occurred."));
            return;
        }
        // Second way to fail: Connect returned normally, so the proof is OpenSSL's verification
        // error in the log together with the absence of any connect result.
        client_.Listen(context);
        EXPECT_TRUE(WaitFor([&] { return recorder.LogContains(MOSQ_LOG_ERR, "certificate verify failed"); }));
        EXPECT_TRUE(recorder.Connects().empty());
    }

    static std::unique_ptr<TemporaryDirectory> directory_;
    static std::unique_ptr<Broker> broker_;
    static STlsFiles tls_;
    static std::uint16_t passwordPort_, tlsPort_, mutualTlsPort_;
    Client client_;
};

std::unique_ptr<TemporaryDirectory> MqttSecuredBrokerTest::directory_;
std::unique_ptr<Broker> MqttSecuredBrokerTest::broker_;
STlsFiles MqttSecuredBrokerTest::tls_;
std::uint16_t MqttSecuredBrokerTest::passwordPort_ = 0;
std::uint16_t MqttSecuredBrokerTest::tlsPort_ = 0;
std::uint16_t MqttSecuredBrokerTest::mutualTlsPort_ = 0;

// The broker compares clear text with its password file, so result 0 for the first row shows that
// the encrypted password was decrypted on its way out. The other rows show that a wrong password
// and a missing account both yield code 5.
TEST_F(MqttSecuredBrokerTest, BrokerChecksTheDecryptedPassword)
{
    struct SCase {
        const char* name;
        std::string userName;
        std::string password;  // clear text; encrypted as the configuration holds it
        std::int32_t expectedResult;
    };
    const SCase cases[] = {
        {"right password", "gateway", "right password", 0},
        {"wrong password", "gateway", "wrong password", MOSQ_ERR_CONN_REFUSED},
        {"no account", "", "", MOSQ_ERR_CONN_REFUSED},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Recorder events;
        // An empty password stays empty instead of being encrypted, so the "no account" row really
        // carries no credentials and meets allow_anonymous false.
        const SCredentials credentials{testCase.userName,
                                       testCase.password.empty() ? "" : Crypto::EncryptPassword(testCase.password)};
        Context context("password", "", Connection("127.0.0.1", passwordPort_), {}, credentials, {});
        events.Attach(context);
        client_.Connect(context);
        client_.Listen(context);
        // This has to be an ASSERT: the next line calls front(), which is undefined on an empty
        // list.
        ASSERT_TRUE(WaitFor([&] { return !events.Connects().empty(); })) << broker_->Log();
        EXPECT_EQ(events.Connects().front(), testCase.expectedResult);
        if (testCase.expectedResult != 0) {
            EXPECT_EQ(ErrorMessage(events.Connects().front()), "5 - The connection was refused.");
        }
        // The client is reused by the next row while this context ends with the current one, so
        // the two are separated first.
        client_.Disconnect(context);
    }
}

TEST_F(MqttSecuredBrokerTest, BrokerCertificateIsVerifiedUnlessExplicitlySwitchedOff)
{
    struct SCase {
        const char* name;
        std::string host;
        std::string caFile;
        std::string caPath;
        std::string tlsVersion;
        // Optional because unset and 0 mean different things: with the wrong CA and tlsv1.2, unset
        // must fail while 0 connects and logs both warnings.
        std::optional<std::uint8_t> requirements;
        bool insecure;
        bool connects;
        bool warnsVerificationOff;
        bool warnsHostNameCheckOff;
    };
    const std::string ca = tls_.caFile.string();
    const std::string otherCa = tls_.otherCaFile.string();
    const SCase cases[] = {
        {"CA file", "localhost", ca, "", "", std::nullopt, false, true, false, false},
        {"CA path", "localhost", "", tls_.caPath.string(), "", std::nullopt, false, true, false, false},
        {"CA file and version", "localhost", ca, "", "tlsv1.2", std::nullopt, false, true, false, false},
        {"explicit requirement", "localhost", ca, "", "", 1, false, true, false, false},
        {"wrong CA", "localhost", otherCa, "", "", std::nullopt, false, false, false, false},
        // A version named with the requirement left unset must still verify.
        {"wrong CA, version, requirement unset", "localhost", otherCa, "", "tlsv1.2", std::nullopt, false, false, false,
         false},
        {"wrong CA, version, requirement 0", "localhost", otherCa, "", "tlsv1.2", 0, false, true, true, true},
        {"name mismatch", "127.0.0.1", ca, "", "", std::nullopt, false, false, false, false},
        {"name mismatch, insecure", "127.0.0.1", ca, "", "", std::nullopt, true, true, false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Declared before the context it is attached to, so it is destroyed after it.
        Recorder events;
        STLSOptions options;
        options.caFile = testCase.caFile;
        options.caPath = testCase.caPath;
        options.tlsVersion = testCase.tlsVersion;
        options.certificateRequirements = testCase.requirements;
        options.insecure = testCase.insecure;
        Context context("tls", "", Connection(testCase.host, tlsPort_), options, {}, {});
        events.Attach(context);
        if (testCase.connects) {
            EXPECT_TRUE(ConnectAndWaitForAnswer(context, events));
        } else {
            ExpectTlsFailure(context, events);
        }
        // Compared with the expected flag rather than just required, so a warning that appears in
        // a verifying row fails too. For the row with requirement 0 the text ends in "tls
        // (localhost:PORT).".
        EXPECT_EQ(
            events.LogContains(Context::kLogLevelWarning, kVerificationOff + std::string("tls (") + testCase.host +
                                                              ":" + std::to_string(tlsPort_) + ")."),
            testCase.warnsVerificationOff);
        EXPECT_EQ(events.LogContains(Context::kLogLevelWarning, kHostNameCheckOff), testCase.warnsHostNameCheckOff);
        client_.Disconnect(context);
    }
}

// Uses the listener that demands a client certificate. The certificate is the same in each row;
// the key file and its pass phrase decide whether Connect succeeds.
TEST_F(MqttSecuredBrokerTest, ClientCertificateWithPlainOrEncryptedKey)
{
    struct SCase {
        const char* name;
        fs::path keyFile;
        std::string keyPassPhrase;  // clear text; empty: none set
        bool connects;
    };
    const SCase cases[] = {
        {"plain key", tls_.clientKey, "", true},
        {"encrypted key, right pass phrase", tls_.clientKeyEncrypted, STlsFiles::kKeyPassPhrase, true},
        {"encrypted key, wrong pass phrase", tls_.clientKeyEncrypted, "wrong", false},
        {"encrypted key, no pass phrase", tls_.clientKeyEncrypted, "", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Recorder events;
        STLSOptions options;
        options.caFile = tls_.caFile.string();
        options.certificateFile = tls_.clientCertificate.string();
        options.keyFile = testCase.keyFile.string();
        Context context("mutual", "", Connection("localhost", mutualTlsPort_), options, {}, {});
        events.Attach(context);
        // Set before Connect, which is where the key is loaded. For an empty pass phrase the
        // setter is not called at all, which is what the last row tests.
        if (!testCase.keyPassPhrase.empty()) {
            context.SetKeyFilePassword(Crypto::EncryptPassword(testCase.keyPassPhrase));
        }
        if (testCase.connects) {
            EXPECT_TRUE(ConnectAndWaitForAnswer(context, events));
        } else {
            // The key does not load, so no TLS connection is even tried.
            try {
                client_.Connect(context);
                // Reached only when Connect did not throw; without it a key that loaded
                // unexpectedly would pass unnoticed.
                ADD_FAILURE() << "connected with a key that should not load";
            } catch (const Exception& error) {
                EXPECT_EQ(error.what(),
                          Exception::BuildExceptionMessage(
                              "MQTT", "unable to connect with: localhost:" + std::to_string(mutualTlsPort_) +
                                          ". Reason: 8 - A TLS error occurred."));
            }
        }
        // Runs after a failed Connect as well, so Disconnect has to accept a context that never
        // got a connection.
        client_.Disconnect(context);
    }
}

// The client trusts the right CA and uses the matching host name, so the missing client
// certificate is the one thing left for the broker to object to.
TEST_F(MqttSecuredBrokerTest, BrokerRefusesAClientWithoutCertificate)
{
    Recorder events;
    STLSOptions options;
    options.caFile = tls_.caFile.string();
    Context context("no-certificate", "", Connection("localhost", mutualTlsPort_), options, {}, {});
    events.Attach(context);
    // With TLS 1.3 the broker's refusal arrives after the client's side of the
    // handshake: as a TLS or protocol error inside Connect, or on the network
    // thread as an OpenSSL error in the log or a broken connection.
    const std::string prefix = "unable to connect with: localhost:" + std::to_string(mutualTlsPort_) + ". Reason: ";
    try {
        client_.Connect(context);
        client_.Listen(context);
        // Any of the three events ends the wait, a connect result included, so an unwanted
        // acceptance shows up at once in the check below.
        EXPECT_TRUE(WaitFor([&] {
            return !events.Connects().empty() || !events.Disconnects().empty() ||
                   events.LogContains(MOSQ_LOG_ERR, "OpenSSL Error");
        }));
        // Not even a refusal code may arrive: the connection has to end in the TLS layer, before
        // MQTT answers.
        EXPECT_TRUE(events.Connects().empty());
    } catch (const Exception& error) {
        const std::string text = error.what();
        // Which text appears depends on how the broken handshake surfaces: as the library's TLS
        // error, or as a system error with errno 71, EPROTO on Linux, in ErrorMessage's "14 /
        // errno" form.
        EXPECT_TRUE(text == Exception::BuildExceptionMessage("MQTT", prefix + "8 - A TLS error occurred.") ||
                    text == Exception::BuildExceptionMessage("MQTT", prefix + "14 / 71 [ Protocol error ]"))
            << text;
    }
    client_.Disconnect(context);
}

}  // namespace
