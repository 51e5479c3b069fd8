#include "RuntimeDirectory.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IPC.h"
#include "ProcessSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

// The channels' socket files live in the hub's runtime directory, closed to
// other users: the directory checks the hub makes before it binds anything,
// its single-instance lock there, and what another user gets when it tries
// to take or reach a channel's address.

using namespace Tarnweld;
namespace Channels = Tarnweld::Core::Channels;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/tarnweld-rundir-test-XXXXXX";
        path_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A Unix socket address as ZeroMQ makes it from an IPC path ("@..." in the
// abstract namespace, anything else a file).
struct SUnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

SUnixAddress UnixAddress(const std::string& path)
{
    SUnixAddress target;
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, path.data(), std::min(path.size(), sizeof target.address.sun_path - 1));
    if (path[0] == '@') {
        target.address.sun_path[0] = '\0';
        target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    } else {
        target.length = sizeof target.address;
    }
    return target;
}

// As user nobody, in a child process: bind, then connect, to each address.
// Returns the errno of each try (0: it worked) in that order; empty when the
// child could not be run. Only async-signal-safe calls after fork.
std::vector<int> TryAsNobody(const std::vector<SUnixAddress>& addresses)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(125);
        }
        for (const auto& target : addresses) {
            for (int connect = 0; connect < 2; ++connect) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const auto* address = reinterpret_cast<const sockaddr*>(&target.address);
                const int result =
                    connect != 0 ? ::connect(fd, address, target.length) : ::bind(fd, address, target.length);
                const int error = result == 0 ? 0 : errno;
                if (::write(pipe[1], &error, sizeof error) != sizeof error) {
                    ::_exit(126);
                }
                ::close(fd);
            }
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::vector<int> errors;
    int error = 0;
    while (::read(pipe[0], &error, sizeof error) == sizeof error) {
        errors.push_back(error);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    return errors;
}

}  // namespace

TEST(RuntimeDirectory, MissingIsCreatedClosedAndUnsafeOnesAreRefused)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const bool root = ::geteuid() == 0;
    struct SCase {
        const char* name;
        std::function<void(const std::string&)> make;  // leaves the path as the case has it
        bool needsRoot;
        const char* refusal;  // nullptr: accepted
    };
    const SCase cases[] = {
        {"missing", [](const std::string&) {}, false, nullptr},
        {"own, 0700", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, false, nullptr},
        {"group-writable",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0770);
         },
         false, "group or others have access (mode 0770, must be 0700)"},
        {"others may enter",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0701);
         },
         false, "group or others have access (mode 0701, must be 0700)"},
        {"another owner",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
         },
         true, "owned by uid 65534, not by the hub's uid 0"},
        {"symbolic link to a good directory",
         [&](const std::string& path) {
             ::mkdir((path + "-target").c_str(), 0700);
             EXPECT_EQ(::symlink((path + "-target").c_str(), path.c_str()), 0);
         },
         false, "is a symbolic link"},
        {"regular file", [](const std::string& path) { std::ofstream(path) << "x"; }, false, "not a directory"},
        {"parent missing", [](const std::string&) {}, false, "cannot be created: No such file or directory"},
    };
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.needsRoot && !root) {
            continue;  // only root can give a directory away
        }
        std::string path = scratch.Path() + "/case-" + std::to_string(++index);
        if (std::string(test.name) == "parent missing") {
            path += "/absent/tarnweld";
        }
        test.make(path);
        const std::string fault = Core::PrepareRuntimeDirectory(path);
        if (test.refusal == nullptr) {
            EXPECT_EQ(fault, "");
            struct stat status {};
            ASSERT_EQ(::lstat(path.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid());
        } else {
            EXPECT_EQ(fault, "runtime directory " + path + " refused: " + test.refusal);
        }
    }
    EXPECT_EQ(Core::PrepareRuntimeDirectory("relative/dir"),
              "runtime directory \"relative/dir\" refused: not an absolute path");
}

// The hub refuses to start in an unsafe directory: an ERROR line, a failure
// status, nothing created there.
TEST(RuntimeDirectory, HubRefusesToStartInAnOpenDirectory)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string open = scratch.Path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const auto result = Testing::RunProcess({"/usr/bin/env", std::string(Channels::kRuntimeDirVariable) + "=" + open,
                                             Testing::CoreBinary(), "-c", scratch.Path() + "/absent.cfg"});
    const std::string reason =
        "runtime directory " + open + " refused: group or others have access (mode 0777, must be 0700)";
    EXPECT_EQ(result.err.rfind("[ ERROR ]\t", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\tTarnweldCore:\t" + reason + "\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("tarnweld-core service finished: [ EXCEPTION ] TarnweldCore: " + reason),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(fs::is_empty(open));
}

TEST(RuntimeDirectory, OneHubHoldsTheLockAtATime)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string path = scratch.Path() + "/tarnweld.lock";
    auto first = std::make_unique<Core::SingleInstanceLock>(path);
    try {
        Core::SingleInstanceLock second(path);
        ADD_FAILURE() << "a second lock was taken";
    } catch (const Exception& error) {
        EXPECT_EQ(std::string(error.what()), "[ EXCEPTION ] TarnweldCore: process already started.");
    }
    first.reset();
    EXPECT_NO_THROW(Core::SingleInstanceLock third(path));
    // A symbolic link planted in the lock's place is not followed.
    const std::string planted = scratch.Path() + "/planted.lock";
    ASSERT_EQ(::symlink((scratch.Path() + "/elsewhere").c_str(), planted.c_str()), 0);
    EXPECT_THROW(Core::SingleInstanceLock link(planted), Exception);
    EXPECT_FALSE(fs::exists(scratch.Path() + "/elsewhere"));
}

// Names that would share a file or leave the directory do not.
TEST(RuntimeDirectory, EveryChannelNameHasAFileOfItsOwnInTheDirectory)
{
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"core/devices/pn532-device/report", "core.devices.pn532-device.report"},
        {"core/devices/a.b/report", "core.devices.a%2Eb.report"},
        {"core/devices/a/b/report", "core.devices.a.b.report"},
        {"core/devices/../../etc/report", "core.devices.%2E%2E.%2E%2E.etc.report"},
        {"core/devices/AA:BB %/command", "core.devices.AA%3ABB%20%25.command"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Channels::IpcFileName(test.name), test.file);
        EXPECT_EQ(Channels::IpcPath(test.name), Channels::RuntimeDirectory() + "/" + test.file);
    }
}

// While the hub's channels are bound and after it released them (a device
// unregistered, the hub stopped), another user can neither bind an address
// a module connects to nor connect to one. With addresses in the abstract
// namespace, a released name was free for anybody to bind.
TEST(RuntimeDirectory, AnotherUserCannotTakeOrReachAChannel)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::string device = "rundir-" + std::to_string(::getpid());
    const std::string shared = Channels::System().name + "-" + device;
    const std::vector<std::string> names = {shared, Channels::DeviceReport(device).name,
                                            Channels::DeviceCommand(device).name};
    std::vector<SUnixAddress> addresses;
    for (const auto& name : names) {
        addresses.push_back(UnixAddress(Channels::IpcPath(name)));
    }
    // The hub's way: a shared channel through a proxy, a device's as bound sockets.
    Core::IPC ipc;
    ipc.CreateChannel(shared, ZMQ_XSUB, ZMQ_XPUB);
    ipc.AddBoundChannel(names[1],
                        std::make_shared<Socket::ZMQ::Pull>(Socket::ZMQ::PathIpc(Channels::IpcPath(names[1]), true)));
    ipc.AddBoundChannel(names[2],
                        std::make_shared<Socket::ZMQ::Push>(Socket::ZMQ::PathIpc(Channels::IpcPath(names[2]), true)));
    for (const auto& name : names) {
        EXPECT_TRUE(fs::exists(Channels::IpcPath(name))) << name;
    }
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "released" : "bound");
        if (released) {
            for (const auto& name : names) {
                ipc.CloseChannel(name);
                EXPECT_FALSE(fs::exists(Channels::IpcPath(name))) << name;
            }
        }
        const std::vector<int> errors = TryAsNobody(addresses);
        ASSERT_EQ(errors.size(), 2 * names.size()) << "the child as user nobody did not run";
        for (std::size_t index = 0; index < names.size(); ++index) {
            EXPECT_EQ(errors[2 * index], EACCES) << "bind " << names[index] << ": " << std::strerror(errors[2 * index]);
            EXPECT_EQ(errors[2 * index + 1], EACCES)
                << "connect " << names[index] << ": " << std::strerror(errors[2 * index + 1]);
        }
    }
    // The hub itself binds them again at once.
    ipc.CreateChannel(shared, ZMQ_XSUB, ZMQ_XPUB);
    EXPECT_TRUE(fs::exists(Channels::IpcPath(shared)));
    ipc.CloseChannel(shared);
}
