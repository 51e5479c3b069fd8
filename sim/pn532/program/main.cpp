// pn532-sim: an emulated PN532 reader on a pseudo-terminal for libnfc's
// pn532_uart driver. Prints the port path, then takes one command per line on
// standard input and, with --control, on a named pipe; with --reads, appends
// every card or phone the host was given to a file. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarnweld/sim/Pn532Emulator.h"

namespace {

using Tarnweld::Simulators::PN532::Emulator;
using Tarnweld::Simulators::PN532::ParseHex;
using Tarnweld::Simulators::PN532::STarget;
using Tarnweld::Simulators::PN532::TBytes;
using Tarnweld::Simulators::PN532::ToHex;

const char* const kUsage =
    "usage: pn532-sim [--link PATH] [--control FIFO] [--reads FILE]\n"
    "commands, one per line:\n"
    "  card UID [SAK]                 a card (hex UID, hex SAK, default 08)\n"
    "  phone SAK FIRST|- [SECOND|-]   a phone: its answer to the SELECT, and to F2 01\n"
    "  remove                         nothing on the reader\n"
    "  silent | talk                  stop answering / answer again\n"
    "  die                            close the port, as an unplugged reader\n"
    "  serve                          a new port (on the same link path)\n"
    "  quit\n";

// Gives a value for text that ParseHex turns into exactly one byte: "20" gives 0x20, while "", "2"
// and "0820" give nothing.
std::optional<std::uint8_t> ParseByte(const std::string& text)
{
    const auto bytes = ParseHex(text);
    if (!bytes || bytes->size() != 1) {
        return std::nullopt;
    }
    return (*bytes)[0];
}

// "-" is no answer.
bool ParseAnswer(const std::string& text, std::optional<TBytes>& answer)
{
    // The return value tells whether the text was valid, not whether there is an answer: "-"
    // returns true with nothing set, "9000" returns true with the bytes 90 00, and "900" returns
    // false.
    if (text.empty() || text == "-") {
        answer.reset();
        return true;
    }
    answer = ParseHex(text);
    return answer.has_value();
}

// One line per selection answered with a target, "SECONDS.MICROSECONDS UID"
// (wall clock, the time base of the punches a host makes of it), written at
// once in one write, so a reader of the file sees every read up to the moment
// even when this program is killed.
class ReadLog {
public:
    // An empty path leaves the descriptor at -1, the same as a failed open, so main checks the
    // path as well before it reports an error. O_APPEND keeps the lines of earlier runs.
    explicit ReadLog(const std::string& path)
        : fd_(path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
    {
    }
    ~ReadLog()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    ReadLog(const ReadLog&) = delete;
    ReadLog& operator=(const ReadLog&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Add(const TBytes& uid) const
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char stamp[48];
        // Nanoseconds divided by 1000 are microseconds, padded to six digits so the fraction reads
        // correctly: 7 s and 5000000 ns become "7.005000 ".
        std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        const std::string line = stamp + ToHex(uid) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::cerr << "pn532-sim: a read was not recorded: " << std::strerror(errno) << std::endl;
        }
    }

private:
    int fd_;
};

// Turns command lines into calls on one Emulator at a time, which "serve" replaces. Replies and
// port paths go to standard output; the reason a port could not be had goes to standard error. The
// ReadLog is borrowed and must outlive the controller.
class Controller {
public:
    // Serving starts here, so the port path is printed before the first command is read.
    Controller(std::string link, const ReadLog* reads) : link_(std::move(link)), reads_(reads) { Serve(); }

    // False on "quit".
    bool Execute(const std::string& line)
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::vector<std::string> arguments;
        for (std::string word; words >> word;) {
            arguments.push_back(word);
        }
        // Blank lines and lines starting with # get no reply, so a command script may contain
        // them.
        if (command.empty() || command[0] == '#') {
            return true;
        }
        if (command == "quit") {
            return false;
        }
        // Handled before the port check below, because this is the way back after "die" or a
        // failed start.
        if (command == "serve") {
            Serve();
            return true;
        }
        if (!emulator_ || !emulator_->IsServing()) {
            Reply("error: no port; say serve");
            return true;
        }
        // The argument count is part of the match, so a wrong count ends in the "unknown command"
        // reply. The line was split at spaces, so a UID must be one word: "card 04A1B2C3" or "card
        // 04:A1:B2:C3", whereas "card 04 A1" means UID 04 with SAK A1.
        if (command == "card" && (arguments.size() == 1 || arguments.size() == 2)) {
            const auto uid = ParseHex(arguments[0]);
            const auto sak = arguments.size() == 2 ? ParseByte(arguments[1]) : std::optional<std::uint8_t>(0x08);
            // ParseHex accepts text without digits, such as ":", as zero bytes, hence the check
            // for an empty UID. Ten bytes is the longest UID ISO 14443-3 has.
            if (!uid || uid->empty() || uid->size() > 10 || !sak) {
                Reply("error: card UID [SAK]");
                return true;
            }
            emulator_->PresentCard(*uid, *sak);
            Reply("ok card " + arguments[0]);
        } else if (command == "phone" && arguments.size() >= 2 && arguments.size() <= 3) {
            STarget target;
            // Every phone gets this same UID. ISO 14443-3 sets aside four-byte UIDs starting with
            // 08 for random ones, which phones commonly use.
            target.uid = {0x08, 0x12, 0x34, 0x56};
            const auto sak = ParseByte(arguments[0]);
            if (!sak || !ParseAnswer(arguments[1], target.firstAnswer) ||
                !ParseAnswer(arguments.size() == 3 ? arguments[2] : "-", target.secondAnswer)) {
                Reply("error: phone SAK FIRST|- [SECOND|-]");
                return true;
            }
            // The SAK decides whether the selection answer carries an ATS: 20 has the bit for it,
            // 08 has not.
            target.sak = *sak;
            emulator_->PresentTarget(target);
            Reply("ok phone");
        } else if (command == "remove") {
            emulator_->RemoveTarget();
            Reply("ok remove");
        } else if (command == "silent" || command == "talk") {
            emulator_->SetSilent(command == "silent");
            Reply("ok " + command);
        } else if (command == "die") {
            // The dead emulator object stays in place but no longer serves, so target commands get
            // the "no port" error until "serve".
            emulator_->Die();
            Reply("ok die");
        } else {
            Reply("error: unknown command: " + line);
        }
        return true;
    }

private:
    void Serve()
    {
        // Destroy the old emulator first: its destructor joins the thread and releases the pty and
        // link. Assigning straight over it would construct the new one while the old one still
        // runs.
        emulator_.reset();
        emulator_ = std::make_unique<Emulator>(link_);
        if (reads_ != nullptr) {
            emulator_->SetSelectionObserver([reads = reads_](const TBytes& uid) { reads->Add(uid); });
        }
        // A failure does not end the program; a later "serve" tries again.
        if (!emulator_->IsServing()) {
            std::cerr << "pn532-sim: " << emulator_->Error() << std::endl;
            return;
        }
        std::cout << emulator_->PortPath() << std::endl;
    }

    // std::endl flushes, so a program reading the replies through a pipe gets each one at once.
    static void Reply(const std::string& text) { std::cout << text << std::endl; }

    std::string link_;
    const ReadLog* reads_;
    std::unique_ptr<Emulator> emulator_;
};

// Splits what arrives on a descriptor into lines.
struct SLineSource {
    // -1 once the source is closed; poll ignores such an entry.
    int fd = -1;
    // The start of a line whose newline has not arrived yet.
    std::string pending;
};

}  // namespace

int main(int argc, char* argv[])
{
    std::string link;
    std::string control;
    std::string reads;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // An option given last, without its value, falls through to the usage text. If an option
        // is repeated, the last value wins.
        if ((argument == "--link" || argument == "--control" || argument == "--reads") && index + 1 < argc) {
            (argument == "--link" ? link : argument == "--control" ? control : reads) = argv[++index];
        } else {
            std::cerr << kUsage;
            return argument == "--help" ? 0 : 2;
        }
    }
    // Standard input stays at index 0 and a control pipe comes after it; the end-of-file handling
    // below relies on that order.
    std::vector<SLineSource> sources = {{STDIN_FILENO, {}}};
    if (!control.empty()) {
        // A pipe that already exists at this path is reused.
        if (::mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            std::cerr << "pn532-sim: cannot make " << control << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
        // Read-write, so the pipe never reports end of file between writers.
        const int fd = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::cerr << "pn532-sim: cannot open " << control << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
        sources.push_back({fd, {}});
    }

    // Declared before the controller, so it is destroyed after it: the emulator's thread has been
    // joined by the time the descriptor closes.
    const ReadLog readLog(reads);
    if (!reads.empty() && !readLog.IsOpen()) {
        std::cerr << "pn532-sim: cannot open " << reads << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    Controller controller(link, reads.empty() ? nullptr : &readLog);
    bool running = true;
    while (running) {
        // Rebuilt each round in the order of sources, so that fds[index] belongs to sources[index]
        // and a descriptor set to -1 takes effect.
        std::vector<pollfd> fds;
        for (const auto& source : sources) {
            fds.push_back({source.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t index = 0; index < sources.size() && running; ++index) {
            // Any event counts, not just POLLIN: a hang-up may come without data, and the read
            // below then returns 0 and closes the source.
            if (fds[index].revents == 0 || sources[index].fd < 0) {
                continue;
            }
            char buffer[1024];
            const ssize_t got = ::read(sources[index].fd, buffer, sizeof buffer);
            if (got <= 0) {
                // Standard input closed: keep serving while a control pipe
                // remains, otherwise end.
                sources[index].fd = -1;
                if (sources.size() == 1 || index != 0) {
                    running = false;
                }
                continue;
            }
            auto& pending = sources[index].pending;
            pending.append(buffer, static_cast<std::size_t>(got));
            // One read may hold several lines or part of one. "card 04A1B2C3\nrem" runs the card
            // command and keeps "rem" until "ove\n" completes it. After "quit" the remaining lines
            // are not run.
            for (std::size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
                running = controller.Execute(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (pending.size() > 4096) {
                pending.clear();  // no command is that long
            }
        }
        // A closed standard input leaves a negative descriptor, which poll skips.
    }
    if (!control.empty()) {
        ::unlink(control.c_str());
    }
    return 0;
}
