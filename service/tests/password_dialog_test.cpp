/*
 * Runs the hub's password encryption dialog as a child process and compares its prompts, echo,
 * messages and exit status byte for byte. One test drives it through a pseudo-terminal, the others
 * through pipes. A terminal session goes in a fixed order: Start, wait for the prompt, Type,
 * Finish; the collected output is complete only after Finish. Where the entries match, the printed
 * text is decrypted in this process and compared with the password typed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <utmp.h>

#include <chrono>
#include <string>

#include "ProcessSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"

namespace {

using Tarnweld::Crypto;
using Tarnweld::Testing::CoreBinary;
using Tarnweld::Testing::RunProcess;
using Tarnweld::Testing::TemporaryDirectory;

const std::string kFirstPrompt = "Password encryption.\n\tProvide password:\n\t";
const std::string kSecondPrompt = "\tRepeat password:\n\t";
// Applies separately to the wait for the prompt and to the wait for the exit, so one stuck
// terminal case can take about 40 seconds.
constexpr auto kBound = std::chrono::seconds(20);

// "tarnweld-core -e" on a pseudo-terminal of its own, standard error on a
// pipe. Output post-processing is off so that the bytes read are the bytes
// written; echo and canonical mode stay on as on a real console.
class TerminalSession {
public:
    bool Start()
    {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        termios settings{};
        ::tcgetattr(slave_, &settings);
        // With OPOST on, a terminal usually turns "\n" into "\r\n", and the exact comparisons with
        // the prompts would fail.
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave_, TCSANOW, &settings);
        int err[2];
        if (::pipe(err) != 0) {
            return false;
        }
        // In the child, login_tty puts the terminal on descriptors 0, 1 and 2, so the dup2 that
        // moves standard error to the pipe has to come after it. login_tty also closes the
        // descriptor it is given, hence the dup. A failed exec shows up as exit status 127.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            ::close(err[0]);
            ::login_tty(::dup(slave_));
            ::dup2(err[1], 2);
            ::execl(CoreBinary().c_str(), CoreBinary().c_str(), "-e", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        // The parent's write end is closed by now; otherwise reading err_ would not reach end of
        // file after the program has ended.
        err_ = err[0];
        return pid_ > 0;
    }

    // A test that stops at a failed assertion leaves its program running. It is killed and reaped
    // here unless Finish has already collected it, since the pid must not be used again after
    // that.
    ~TerminalSession()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {master_, slave_, err_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Returns void because ASSERT macros need it. A failure ends only this method, not the calling
    // test; a short write counts as a failure too.
    void Type(const std::string& keys)
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads the terminal until its output ends with the given text.
    bool WaitForOutputEnding(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        // Output is checked before polling, so a prompt that has already been read needs no
        // further data.
        while (!EndsWith(out_, text)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // A quiet terminal is not the end: a sanitizer build of the hub
            // takes a while to start. Only a closed terminal is.
            pollfd entry{master_, POLLIN, 0};
            // poll has just reported an event, so false from ReadSome means end of file or a read
            // error here, not a time-out.
            if (::poll(&entry, 1, 100) > 0 && !ReadSome(master_, out_, 0)) {
                return false;
            }
        }
        return true;
    }

    // Waits for the program to end and collects what it wrote. Returns the
    // exit status, -1 when it did not exit normally in time.
    int Finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // exited_ stays false, which leaves killing the program to the destructor.
                return -1;
            }
            // Reading goes on during the wait because a program that fills the terminal's buffer
            // would block and never exit. The 50 ms time-out also keeps the loop from spinning
            // while the terminal is quiet.
            ReadSome(master_, out_, 50);
        }
        exited_ = true;
        // The program has ended, so whatever it wrote is already waiting and no time-out is
        // needed.
        while (ReadSome(master_, out_, 0)) {
        }
        while (ReadSome(err_, err_text_, 1000) && !err_closed_) {
        }
        // Death by a signal gives -1, the same as running out of time.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Asks through the parent's own slave descriptor, which stays open for the whole session, so
    // the modes can still be read after the program has exited.
    termios Settings() const
    {
        termios settings{};
        ::tcgetattr(slave_, &settings);
        return settings;
    }

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_text_; }

private:
    static bool EndsWith(const std::string& text, const std::string& end)
    {
        // The size check has to come first: for a text shorter than the ending, the subtraction
        // would wrap around.
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // Appends what is available within the time-out; false when nothing came.
    bool ReadSome(int fd, std::string& into, int timeoutMs)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            // Only the end of the error pipe is remembered; for the terminal the caller just sees
            // false.
            if (fd == err_) {
                err_closed_ = true;
            }
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    int err_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    bool err_closed_ = false;
    std::string out_;
    std::string err_text_;
};

// Points the key file variable at a path in a fresh directory without creating the file. The hub
// inherits the variable, so it encrypts with the same key file that DecryptPassword uses in this
// process.
class PasswordDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(directory_.Path().empty());
        keyFile_ = (directory_.Path() / "secret.key").string();
        ::setenv(Crypto::kSecretKeyFileVariable, keyFile_.c_str(), 1);
    }
    // The environment belongs to the whole process, so the path must not linger for later tests.
    void TearDown() override { ::unsetenv(Crypto::kSecretKeyFileVariable); }

    bool KeyFileExists() const
    {
        struct stat status {};
        return ::stat(keyFile_.c_str(), &status) == 0;
    }

    TemporaryDirectory directory_;
    std::string keyFile_;
};

// The keys are sent as they stand, newline included. password is compared only where match is
// true.
struct SDialogCase {
    const char* name;
    std::string firstKeys;
    std::string secondKeys;
    std::string firstEcho;  // what the terminal shows for the first entry
    std::string secondEcho;
    bool match;
    std::string password;
};

TEST_F(PasswordDialog, OnATerminal)
{
    // Each delete that removes a character echoes "\b \b", which wipes one star; on an empty entry
    // it echoes nothing. So "ab" and three deletes give two stars and only two wipes, and the "ab"
    // typed next is the whole entry.
    const SDialogCase cases[] = {
        {"matching entries", "s3cret\n", "s3cret\n", "******\n", "******\n", true, "s3cret"},
        {"different entries", "s3cret\n", "s3creT\n", "******\n", "******\n", false, ""},
        {"different lengths", "s3cret\n", "s3cre\n", "******\n", "*****\n", false, ""},
        {"delete on an empty entry",
         "\x7f\x7f"
         "ab\n",
         "ab\n", "**\n", "**\n", true, "ab"},
        {"delete after a character", "abc\x7f\n",
         "ab\x7f\x7f\x7f"
         "ab\n",
         "***\b \b\n", "**\b \b\b \b**\n", true, "ab"},
        // Characters past the cap are dropped without a "*": 300 typed and
        // 256 typed give the same password.
        {"entry longer than kept", std::string(300, 'x') + "\n", std::string(256, 'x') + "\n",
         std::string(256, '*') + "\n", std::string(256, '*') + "\n", true, std::string(256, 'x')},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        // A key file left by a matching case would make the KeyFileExists check fail in a later
        // mismatch. Removing a file that isn't there is no error.
        std::filesystem::remove(keyFile_);
        TerminalSession session;
        ASSERT_TRUE(session.Start());
        // Typing has to wait for the prompt. By then the dialog has switched echo and canonical
        // mode off, as checked below; keys sent earlier could be echoed by the terminal itself.
        ASSERT_TRUE(session.WaitForOutputEnding(kFirstPrompt)) << session.Out();
        const termios during = session.Settings();
        EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "echo or canonical mode left on";

        // Both entries go out in one write, so the dialog must not discard input that follows the
        // first newline.
        session.Type(sample.firstKeys + sample.secondKeys);
        EXPECT_EQ(session.Finish(), 0);

        const std::string dialog = kFirstPrompt + sample.firstEcho + kSecondPrompt + sample.secondEcho;
        // This has to be an ASSERT: the substr below throws if the output is shorter than the
        // expected dialog.
        ASSERT_EQ(session.Out().substr(0, dialog.size()), dialog) << session.Out();
        const std::string rest = session.Out().substr(dialog.size());
        if (sample.match) {
            ASSERT_EQ(rest.back(), '\n');
            const std::string text = rest.substr(0, rest.size() - 1);
            EXPECT_EQ(text.find('\n'), std::string::npos);
            EXPECT_EQ(Crypto::DecryptPassword(text), sample.password);
            EXPECT_EQ(session.Err(), "");
        } else {
            EXPECT_EQ(rest, "");
            EXPECT_EQ(session.Err(), "Passwords don't match!\n");
            EXPECT_FALSE(KeyFileExists()) << "nothing to encrypt, yet a key file was made";
        }

        const termios after = session.Settings();
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "terminal not restored";
    }
}

// Over a pipe the dialog still prints its stars, but an entry counts only once its newline
// arrives: "pw" and then end of input shows two stars, then aborts. An aborted entry exits with
// status 0 as well, so only standard error tells the outcomes apart.
TEST_F(PasswordDialog, EndsCleanlyWithoutATerminal)
{
    struct SPipeCase {
        const char* name;
        std::string input;
        std::string out;
        std::string err;
        bool encrypts;
    };
    const SPipeCase cases[] = {
        {"both entries", "pw\npw\n", kFirstPrompt + "**\n" + kSecondPrompt + "**\n", "", true},
        {"no input", "", kFirstPrompt + "\n", "Password entry aborted: end of input.\n", false},
        {"first entry cut short", "pw", kFirstPrompt + "**\n", "Password entry aborted: end of input.\n", false},
        {"second entry cut short", "pw\npw", kFirstPrompt + "**\n" + kSecondPrompt + "**\n",
         "Password entry aborted: end of input.\n", false},
    };
    for (const auto& sample : cases) {
        SCOPED_TRACE(sample.name);
        std::filesystem::remove(keyFile_);
        const auto result = RunProcess({CoreBinary(), "--encrypt"}, sample.input);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, sample.err);
        ASSERT_EQ(result.out.substr(0, sample.out.size()), sample.out);
        const std::string rest = result.out.substr(sample.out.size());
        if (sample.encrypts) {
            EXPECT_EQ(Crypto::DecryptPassword(rest.substr(0, rest.size() - 1)), "pw");
        } else {
            EXPECT_EQ(rest, "");
            EXPECT_FALSE(KeyFileExists()) << "nothing to encrypt, yet a key file was made";
        }
    }
}

TEST_F(PasswordDialog, UnusableKeyFileEndsWithTheCryptoError)
{
    // A directory in place of the key file can't be read or written as a file, even by root, whom
    // permission bits would not stop.
    ASSERT_EQ(::mkdir(keyFile_.c_str(), 0700), 0);
    const auto result = RunProcess({CoreBinary(), "-e"}, "pw\npw\n");
    EXPECT_NE(result.exitStatus, 0);
    // rfind with position 0 matches only at the start, so this checks the prefix of the message.
    EXPECT_EQ(result.err.rfind("tarnweld-core service finished: [ EXCEPTION ] Crypto: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(keyFile_), std::string::npos) << result.err;
}

}  // namespace
