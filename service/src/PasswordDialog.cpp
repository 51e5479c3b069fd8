#include "PasswordDialog.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarnweld/crypto/Crypto.h"

namespace Tarnweld::Core {

namespace {

constexpr char kNewline = 10;
constexpr char kDelete = 127;

// Keeps the terminal in non-canonical mode without echo while it lives and
// restores the previous settings on every way out. It covers the prompts as
// well as the entries: a key typed or pasted early would otherwise be echoed
// in clear before the entry starts. Without a terminal it does nothing.
class SilentTerminal {
public:
    explicit SilentTerminal(int fd) : fd_(fd)
    {
        if (::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios silent = saved_;
        silent.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        silent.c_cc[VMIN] = 1;
        silent.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &silent) == 0;
    }
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;
    ~SilentTerminal() { Restore(); }

    void Restore()
    {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
            active_ = false;
        }
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Overwrites a password before its memory is released.
void Wipe(std::string& secret)
{
    volatile char* bytes = secret.empty() ? nullptr : &secret[0];
    for (std::size_t index = 0; index < secret.size(); ++index) {
        bytes[index] = 0;
    }
    secret.clear();
}

// Reads one entry up to the newline. Returns false, with a line on err, when
// the input ends or fails first.
bool ReadEntry(int fd, std::ostream& out, std::ostream& err, std::string& entry)
{
    entry.clear();
    entry.reserve(kMaxPasswordLength);
    for (;;) {
        char character = 0;
        const ssize_t got = ::read(fd, &character, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            const std::string reason = got == 0 ? "end of input" : std::strerror(errno);
            out << '\n' << std::flush;
            err << "Password entry aborted: " << reason << "." << std::endl;
            return false;
        }
        if (character == kNewline) {
            out << '\n' << std::flush;
            return true;
        }
        if (character == kDelete) {
            if (!entry.empty()) {
                entry.back() = 0;
                entry.pop_back();
                out << "\b \b" << std::flush;
            }
            continue;
        }
        if (entry.size() < kMaxPasswordLength) {
            entry += character;
            out << '*' << std::flush;
        }
    }
}

}  // namespace

void RunPasswordDialog(int inputFd, std::ostream& out, std::ostream& err)
{
    std::string first;
    std::string second;
    SilentTerminal terminal(inputFd);

    out << "Password encryption.\n\tProvide password:\n\t" << std::flush;
    if (!ReadEntry(inputFd, out, err, first)) {
        return;
    }
    out << "\tRepeat password:\n\t" << std::flush;
    const bool complete = ReadEntry(inputFd, out, err, second);
    terminal.Restore();

    if (complete) {
        if (first == second) {
            out << Crypto::EncryptPassword(first) << '\n' << std::flush;
        } else {
            err << "Passwords don't match!" << std::endl;
        }
    }
    Wipe(first);
    Wipe(second);
}

}  // namespace Tarnweld::Core
