/*
 * Checks CurlPP's certificate verification against a real TLS server run by the openssl command
 * line tool. The suite setup creates a private CA and two server certificates in a temporary
 * directory, one valid for the local host and one for another name. Each test starts a TlsServer
 * with one of them, waits for its port and sends requests with differing trust settings. The
 * outcome comes back as a single string, either the status or the error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/rest/CurlPP.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that openssl runs
// with the test's own environment.
extern char** environ;

using Tarnweld::Exception;
using Tarnweld::Transport::HTTP::Request;
using Tarnweld::Transport::REST::CurlPP;

namespace {

int Shell(const std::string& command)
{
    // The result is a wait status, not a plain exit code, but zero still means that the command
    // succeeded.
    return std::system(command.c_str());
}

// `openssl s_server -www` on 127.0.0.1 with a port of the kernel's choice;
// it answers every GET with a status page. Stopped by its pid.
class TlsServer {
public:
    // Does not throw when openssl can't be started. The port then stays 0, which tests must check
    // before they connect.
    TlsServer(const std::string& certificate, const std::string& key)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, the channel through which
        // the chosen port is learned.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Its handshake failures are expected by some tests.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"openssl",   "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         certificate, "-key",     key,       "-www"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // These pointers refer to the strings in args, so args must stay alive and unchanged
            // until the spawn call is done. The null pointer added below ends the list.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write end. Otherwise the read below would never see end of
        // file if openssl exits early.
        close(out[1]);

        // The server prints "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string printed;
        // Continues until the ACCEPT line is complete, as a read may stop in the middle of the
        // port number. While "ACCEPT " is missing, the inner find gives npos, and a search from
        // there finds nothing either.
        while (pid_ > 0 && printed.find('\n', printed.find("ACCEPT ")) == std::string::npos) {
            pollfd waiting{out[0], POLLIN, 0};
            char chunk[256];
            if (poll(&waiting, 1, 10000) <= 0) {
                break;
            }
            const ssize_t got = read(out[0], chunk, sizeof(chunk));
            if (got <= 0) {
                break;
            }
            printed.append(chunk, static_cast<std::size_t>(got));
        }
        close(out[0]);
        const std::size_t colon = printed.find(':', printed.find("ACCEPT "));
        if (colon != std::string::npos) {
            port_ = std::stoi(printed.substr(colon + 1));
        }
    }

    ~TlsServer()
    {
        // The check matters because kill with -1 would signal every process the user may signal.
        // waitpid then collects the child so that no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A throw-away CA in a CA directory, and server certificates it signed.
class CurlPPTls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/curlpp-tls-XXXXXX";
        directory_ = mkdtemp(pattern);
        const std::string d = directory_;
        const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string quiet = " >/dev/null 2>&1";
        ASSERT_EQ(Shell("openssl req -x509" + newKey + " -keyout " + d + "/ca.key -out " + d +
                        "/ca.crt -days 2 -subj '/CN=throw-away test CA'" + quiet),
                  0);
        for (const std::string& name : {std::string("localhost"), std::string("elsewhere")}) {
            const std::string base = d + "/" + name;
            // The first certificate names both the host name and the address, since the tests
            // connect either way. The second matches neither, so it is refused even though the
            // same CA signed it.
            const std::string altNames = name == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:elsewhere.example";
            ASSERT_EQ(Shell("openssl req" + newKey + " -keyout " + base + ".key -out " + base +
                            ".csr -subj '/CN=" + name + "'" + quiet),
                      0);
            // The signing step below takes the extensions from this file. The subject names matter
            // most, as the host in the URL is checked against them.
            ASSERT_EQ(Shell("printf 'subjectAltName=" + altNames +
                            "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + base + ".ext"),
                      0);
            ASSERT_EQ(Shell("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.crt -CAkey " + d +
                            "/ca.key -CAcreateserial -days 2 -out " + base + ".crt -extfile " + base + ".ext" + quiet),
                      0);
        }
        // OpenSSL finds a CA in a directory by a file name derived from the subject's hash. rehash
        // creates those links; with the copied file alone the lookup would fail.
        ASSERT_EQ(Shell("mkdir " + d + "/capath && cp " + d + "/ca.crt " + d + "/capath/ && openssl rehash " + d +
                        "/capath" + quiet),
                  0);
    }

    static void TearDownTestSuite() { Shell("rm -rf " + directory_); }

    static std::string File(const std::string& name) { return directory_ + "/" + name; }

    // Folding success and failure into one string lets a test state its expectation in one
    // comparison and shows the full error when it differs.
    static std::string SendText(CurlPP& client, const std::string& url)
    {
        Request request;
        request.SetUrl(url);
        request.SetMethod(Request::GET);
        request.SetTimeout(10);
        try {
            return "status " + std::to_string(client.Send(request).GetStatusCode().code);
        } catch (const Exception& error) {
            return error.what();
        }
    }

    static std::string directory_;
};

std::string CurlPPTls::directory_;

// libcurl reports an unknown issuer and a wrong host name with the same code 60, so both tests
// share this text.
const char kVerificationFailed[] =
    "[ EXCEPTION ] CurlPP: curl_easy_perform() returned 60\n\t[SSL peer certificate or SSH remote key was not OK]\n";

TEST_F(CurlPPTls, VerifiesPeerAgainstTheCaDirectory)
{
    TlsServer server(File("localhost.crt"), File("localhost.key"));
    ASSERT_NE(server.Port(), 0);
    const std::string port = std::to_string(server.Port());

    CurlPP::SConfig trusting;
    trusting.caPath = File("capath");
    CurlPP client(trusting);
    // By address and then by name, to use both subject names of the certificate.
    EXPECT_EQ(SendText(client, "https://127.0.0.1:" + port + "/"), "status 200");
    EXPECT_EQ(SendText(client, "https://localhost:" + port + "/"), "status 200");

    // The system's CA directory does not hold the throw-away CA.
    CurlPP systemCas;
    // Same server and URL as the first request, so the CA directory alone explains the refusal.
    EXPECT_EQ(SendText(systemCas, "https://127.0.0.1:" + port + "/"), kVerificationFailed);

    // Re-initialising switches the same handle to the trusted directory.
    systemCas.Initialize(trusting);
    EXPECT_EQ(SendText(systemCas, "https://127.0.0.1:" + port + "/"), "status 200");
}

TEST_F(CurlPPTls, RefusesCertificateForAnotherHost)
{
    TlsServer server(File("elsewhere.crt"), File("elsewhere.key"));
    ASSERT_NE(server.Port(), 0);
    CurlPP::SConfig trusting;
    // The signing CA is trusted here, which leaves the host name as the only reason to fail: the
    // certificate is for elsewhere.example and the URL says 127.0.0.1.
    trusting.caPath = File("capath");
    CurlPP client(trusting);
    EXPECT_EQ(SendText(client, "https://127.0.0.1:" + std::to_string(server.Port()) + "/"), kVerificationFailed);
}

}  // namespace
