#include "Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tarnweld/core/Channels.h"

namespace Tarnweld::Bench {

namespace {

bool WriteFile(const char* path, const std::string& text)
{
    // The flush pushes the text to the kernel here, so a refused write, as /proc gives for an
    // invalid id map, shows up in the result.
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

std::string LoopbackUp()
{
    // The socket carries no traffic; it is only the handle that the interface ioctls need.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    // The current flags are read first so that the two bits are added and the others survive the
    // write.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return error;
}

// Reads one number from a "key: value" file: "VmRSS:     5120 kB" gives 5120, as strtoull skips
// the blanks and stops at the unit. The colon must follow the key directly, so a key does not
// match a longer name that begins with it. A missing file or key gives 0, which cannot be told
// from a real zero.
std::uint64_t StatusField(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

std::string EnterPrivateNetwork()
{
    static std::string runtime = (std::filesystem::temp_directory_path() / "tarnweld-bench-run-XXXXXX").string();
    if (::mkdtemp(&runtime[0]) == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    static const pid_t owner = ::getpid();
    std::atexit([] {
        if (::getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(runtime, ignored);
        }
    });
    ::setenv(Core::Channels::kRuntimeDirVariable, runtime.c_str(), 1);
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without root: a user namespace that maps the caller's own ids.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
            return "cannot map ids in the user namespace";
        }
    }
    return LoopbackUp();
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnweld-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern afterwards holds the real path.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    // With an error code a failed removal is ignored instead of thrown out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::Write(const std::string& name, const std::string& content) const
{
    const auto path = path_ / name;
    // The temporary stream closes at the end of this statement, so the content has left its buffer
    // before a caller passes the path to another program.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, const std::string& outputFile)
    : outputFile_(outputFile)
{
    // exec wants writable pointers, so they point into this copy, which must not change once argv
    // is filled.
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    // Truncating keeps text from an earlier run from satisfying WaitForOutput. Close-on-exec drops
    // this descriptor in the new program, while the dup2 copies on standard output and error stay
    // open.
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        throw std::runtime_error("cannot open " + outputFile);
    }
    // The child goes straight to execv, which takes a path and does not search PATH. If that
    // fails, the child leaves with 127 through _exit, without running the parent's exit handlers,
    // and the parent sees a child that ended early rather than an exception.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output);
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
}

ChildProcess::~ChildProcess()
{
    if (IsRunning()) {
        Stop(SIGKILL, std::chrono::seconds(10));
    }
}

// Also reaps the child. waitpid returns 0 while it runs and its pid once it has ended; after that
// the kernel may reuse the pid, so exited_ bars further waits and signals.
bool ChildProcess::IsRunning()
{
    if (exited_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
    }
    return !exited_;
}

std::string ChildProcess::Output() const
{
    std::ifstream file(outputFile_, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The file is checked at least once, even with a bound of zero. Each pass rereads all of it,
    // so text that arrives in several writes is still found.
    do {
        if (Output().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool ChildProcess::Stop(int signal, std::chrono::milliseconds bound)
{
    // A child that has already ended counts as stopped, and no signal is sent.
    if (!IsRunning()) {
        return true;
    }
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (IsRunning()) {
        // SIGKILL cannot be caught or ignored, so the blocking wait that follows reaps the child.
        // The result is false although the process is gone, which tells the caller that it had to
        // be forced.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Unlike ChildProcess, this searches PATH and leaves the program's output on the caller's own
// streams. A program that cannot be executed gives 127; -1 stands for a failed fork or an end by
// signal.
int RunProgram(const std::vector<std::string>& command)
{
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // A signal to this process can interrupt the wait, which is then simply taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The values come from separate reads of /proc, so they are not one snapshot of a running process.
// Fields that cannot be read stay 0.
SProcessStatus ReadProcessStatus(pid_t pid)
{
    SProcessStatus status;
    const std::string base = "/proc/" + std::to_string(pid);
    status.residentKb = StatusField(base + "/status", "VmRSS");
    status.anonymousKb = StatusField(base + "/status", "RssAnon");
    status.fileKb = StatusField(base + "/status", "RssFile");
    status.privateDirtyKb = StatusField(base + "/smaps_rollup", "Private_Dirty");
    status.threads = StatusField(base + "/status", "Threads");
    // The process's own status counts only its main thread's switches.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
        status.voluntarySwitches += StatusField(task.path().string() + "/status", "voluntary_ctxt_switches");
    }
    // Stepping with an error code ends the count, rather than throwing, when the process exits or
    // its descriptors may not be listed.
    for (auto entry = std::filesystem::directory_iterator(base + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++status.descriptors;
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3,
    // utime field 14 and stime field 15.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        // The last parenthesis is used because the name may contain some itself. Skipping it and
        // one blank makes the state the first word: "12 (a) b) S 1" leaves "S 1", hence the index
        // starts at 3.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) {
                utime = std::strtoull(field.c_str(), nullptr, 10);
            } else if (index == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
        // s.
        status.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return status;
}

double OwnCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

unsigned short FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port at bind; getsockname then tells which one it took.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // Closed before returning so that the caller's program can bind the port. A result of 0 means
    // that none was obtained.
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

bool WaitForListener(unsigned short port, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
        // another try.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

double LoadAverage()
{
    double load[1] = {0};
    // The first sample is the one-minute average; -1 means that the system gave none.
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace Tarnweld::Bench
