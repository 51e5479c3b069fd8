// di-ubus in a real hub on a private system bus, twice: on the project's bus
// double (sim/ubus, everywhere), and, where OpenWrt's stack is installed, on a
// real ubusd on a temporary socket with a real rpcd serving "uci" over a
// temporary folder bound on /etc/config (private mount namespace) and the
// "gatewayd"/"service" stand-ins of sim/gatewayd. An application in the hub
// logs the device and sends the commands that this test pushes to it; the
// scenario is the same on both buses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HubProcess.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Tarnweld::Testing::HubProcess;
using Tarnweld::Testing::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

// The network namespace keeps the hub's sockets private, the mount namespace
// lets rpcd see a temporary /etc/config.
bool EnterPrivateMounts()
{
    // Mounts made after this are seen by this process and the children it forks, which is how rpcd
    // gets its own /etc/config.
    if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // A new mount namespace may still share mount events with its parent. Making the whole tree
    // private keeps the bind mounts of SetUp from spreading to the host.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
// Both constants are set before main, so each daemon and hub started by a test inherits the
// namespaces. They are initialised in the order written, which lets the second one read the first.
const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork();
// Mounts are not attempted when the network namespace failed; in that case the fixture skips both
// buses anyway.
const bool kPrivateMounts = kPrivateNetwork && EnterPrivateMounts();

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t Count(const std::string& text, const std::string& part)
{
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Polls about every 20 ms and checks once more after the deadline, so a condition that came true
// during the last sleep still counts. The condition may run many times, so any side effect it has
// must bear repeating.
template <typename Condition>
bool WaitFor(Condition condition, milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// A daemon of the bus, its output in a file; SIGTERM and reaped at the end.
class Daemon {
public:
    Daemon(const std::vector<std::string>& arguments, const std::string& log)
    {
        // A failed fork leaves -1 here, which Stop ignores; the failure then shows as a wait for
        // the bus that runs out.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Append mode lets several daemons, and a daemon started again later, share one log
            // without erasing what is already there.
            std::FILE* out = std::freopen(log.c_str(), "a", stdout);
            std::FILE* err = std::freopen(log.c_str(), "a", stderr);
            (void)out;
            (void)err;
            std::vector<char*> argv;
            // execv wants writable, null-terminated strings. The copy owns them, and must not
            // change once the pointers into it have been taken.
            std::vector<std::string> copy = arguments;
            for (auto& argument : copy) {
                argv.push_back(&argument[0]);
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Daemon() { Stop(); }
    // A copy would hold the same process id, and both destructors would signal and reap it.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    void Stop()
    {
        // Resetting the id after the wait makes a second call do nothing, so an explicit Stop
        // followed by the destructor never signals an id that the system may have reused.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Blocks until the process is gone, so a caller may reuse its socket path and files
            // straight away.
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Runs the text through the shell and returns what it wrote to standard output, or an empty string
// if the shell could not be started. The exit status is dropped, so callers judge a command by its
// text; JSON arguments need shell quotes.
std::string Output(const std::string& command)
{
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return output;
}

// One private system bus with "uci" over <directory>/config (staged changes in
// <directory>/staging), "service" and "gatewayd" (calls recorded, answers
// scripted), started and stopped as a whole.
class Bus {
public:
    // All paths are fixed here, before anything runs. The module's configuration can therefore
    // name the socket while the bus is still down, and a restarted bus comes back at the same
    // place.
    explicit Bus(const TemporaryDirectory& directory)
        : directory_(directory.Path()),
          socket_((directory.Path() / "ubus.sock").string()),
          record_((directory.Path() / "standins.record").string()),
          script_((directory.Path() / "standins.script").string()),
          log_((directory.Path() / "bus.log").string())
    {
    }
    virtual ~Bus() = default;
    const std::string& Socket() const { return socket_; }
    const std::string& Script() const { return script_; }
    std::string Record() const { return ReadFile(record_); }
    std::string Log() const { return ReadFile(log_); }

    // lateService: "service" comes up this long after the rest (0: with it).
    virtual bool Start(milliseconds lateService = milliseconds(0)) = 0;
    virtual void Stop() = 0;
    // The output of the bus's command-line client.
    virtual std::string Cli(const std::string& arguments) const = 0;
    // The module file that speaks to this bus.
    virtual std::string Module() const = 0;

protected:
    // Asks the command-line client until both names are listed. "service" is left out on purpose,
    // since a caller may have asked for it to come late.
    bool WaitForObjects()
    {
        return WaitFor(
            [&] {
                const std::string objects = Cli("list");
                return objects.find("uci") != std::string::npos && objects.find("gatewayd") != std::string::npos;
            },
            seconds(10));
    }

    std::filesystem::path directory_;
    std::string socket_;
    std::string record_;
    std::string script_;
    std::string log_;
};

// The project's bus double (sim/ubus) and di-ubus-double.so: runs everywhere.
class DoubleBus : public Bus {
public:
    using Bus::Bus;
    bool Start(milliseconds lateService) override
    {
        std::vector<std::string> arguments = {kDoubleProgram,
                                              "-s",
                                              socket_,
                                              "-c",
                                              (directory_ / "config").string(),
                                              "-t",
                                              (directory_ / "staging").string(),
                                              "-r",
                                              record_,
                                              "-x",
                                              script_};
        // A delay of 1500 ms becomes the arguments "-l service=1500"; with 0 the option is left
        // out.
        if (lateService.count() > 0) {
            arguments.push_back("-l");
            arguments.push_back("service=" + std::to_string(lateService.count()));
        }
        daemon_ = std::make_unique<Daemon>(arguments, log_);
        // Returns once "uci" and "gatewayd" are listed, so a late "service" may still be absent
        // when the test goes on.
        return WaitForObjects();
    }
    void Stop() override { daemon_.reset(); }
    std::string Cli(const std::string& arguments) const override
    {
        // Errors of the client are folded into the returned text, so a failed expectation that
        // prints it shows the cause.
        return Output(std::string(kDoubleProgram) + " -T 5 -s " + socket_ + " " + arguments + " 2>&1");
    }
    std::string Module() const override { return "di-ubus-double.so"; }

private:
    static constexpr const char* kDoubleProgram = TARNWELD_BINARY_DIR "/bin/ubus-double";
    std::unique_ptr<Daemon> daemon_;
};

// OpenWrt's own ubusd and rpcd (rpcd sees <directory>/config as /etc/config
// and <directory>/staging as /tmp/.uci in this program's mount namespace), the
// stand-ins of sim/gatewayd, and di-ubus.so with the libubus adapter.
class RealBus : public Bus {
public:
    using Bus::Bus;
    bool Start(milliseconds lateService) override
    {
        ubusd_ = std::make_unique<Daemon>(std::vector<std::string>{Tool("sbin/ubusd"), "-s", socket_}, log_);
        // The other daemons connect to this socket at start, so it has to exist before they are
        // launched.
        if (!WaitFor([&] { return ::access(socket_.c_str(), F_OK) == 0; }, seconds(5))) {
            return false;
        }
        gatewayd_ = std::make_unique<Daemon>(
            std::vector<std::string>{kStandins, "-s", socket_, "-r", record_, "-c", script_, "-o", "gatewayd"}, log_);
        rpcd_ = std::make_unique<Daemon>(std::vector<std::string>{Tool("sbin/rpcd"), "-s", socket_}, log_);
        const bool up = WaitForObjects();
        // The delay starts after the wait for the other objects, so "service" is at least that
        // much later than they are. This call blocks meanwhile, and unlike the double it returns
        // only when "service" is listed or the wait runs out.
        std::this_thread::sleep_for(lateService);
        service_ = std::make_unique<Daemon>(
            std::vector<std::string>{kStandins, "-s", socket_, "-r", record_, "-o", "service"}, log_);
        return up && WaitFor([&] { return Cli("list").find("service") != std::string::npos; }, seconds(10));
    }
    void Stop() override
    {
        // The bus clients go first and ubusd last, so none of them loses its connection while it
        // is still running.
        rpcd_.reset();
        service_.reset();
        gatewayd_.reset();
        // The socket file is removed after ubusd has ended, because Start takes the file's
        // existence as the sign that a new ubusd is there. A leftover file would let the clients
        // start too early.
        ubusd_.reset();
        ::unlink(socket_.c_str());
    }
    std::string Cli(const std::string& arguments) const override
    {
        return Output(Tool("bin/ubus") + " -t 5 -s " + socket_ + " " + arguments + " 2>&1");
    }
    std::string Module() const override { return "di-ubus.so"; }

    // Where OpenWrt's programs are installed: TARNWELD_OPENWRT_PREFIX, else
    // /usr/local, else /usr. Empty when ubusd, rpcd or the ubus client is missing.
    static std::string Prefix()
    {
        std::vector<std::string> prefixes;
        if (const char* given = std::getenv("TARNWELD_OPENWRT_PREFIX")) {
            prefixes.push_back(given);
        }
        prefixes.push_back("/usr/local");
        prefixes.push_back("/usr");
        for (const auto& prefix : prefixes) {
            // All three programs must sit under one prefix: ubusd in /usr/local with rpcd in /usr
            // does not count as an installation. The first complete prefix wins, so the
            // environment variable overrides the standard places.
            if (::access((prefix + "/sbin/ubusd").c_str(), X_OK) == 0 &&
                ::access((prefix + "/sbin/rpcd").c_str(), X_OK) == 0 &&
                ::access((prefix + "/bin/ubus").c_str(), X_OK) == 0) {
                return prefix;
            }
        }
        return {};
    }
    // Why the real daemons cannot be used here (empty: they can).
    static std::string Missing()
    {
#ifndef TARNWELD_WITH_LIBUBUS
        // A build without libubus has no module to load, so the installed programs are not even
        // looked for.
        return "di-ubus.so was not built: libubus, libubox or libblobmsg_json not found";
#else
        if (Prefix().empty()) {
            return "OpenWrt's ubusd, rpcd and ubus client are not installed (looked in $TARNWELD_OPENWRT_PREFIX, "
                   "/usr/local and /usr)";
        }
        return {};
#endif
    }

private:
    static std::string Tool(const std::string& name)
    {
        // Relies on SetUp having skipped the test when Prefix is empty; otherwise the path would
        // start at the root folder, as in "/sbin/ubusd".
        return Prefix() + "/" + name;
    }
    static constexpr const char* kStandins = TARNWELD_BINARY_DIR "/bin/ubus-standins";
    std::unique_ptr<Daemon> ubusd_;
    std::unique_ptr<Daemon> gatewayd_;
    std::unique_ptr<Daemon> service_;
    std::unique_ptr<Daemon> rpcd_;
};

// Pushes one device command to the driving application in the hub.
class Commander {
public:
    // Members are initialised in the order they are declared, so context_ has to stay declared
    // before push_, which is created from it.
    Commander() : context_(zmq_ctx_new()), push_(zmq_socket(context_, ZMQ_PUSH))
    {
        // Without this, zmq_ctx_term in the destructor could wait forever for messages that a
        // stopped hub never took.
        int linger = 0;
        zmq_setsockopt(push_, ZMQ_LINGER, &linger, sizeof linger);
        // The application binds and this side connects; ZeroMQ allows either to come first. The
        // "@" selects Linux's abstract socket names, which belong to the network namespace, so the
        // hub has to run in the same one.
        zmq_connect(push_, "ipc://@/tarnweld-e2e/ubus-commands");
    }
    ~Commander()
    {
        // The socket is closed first because zmq_ctx_term blocks while a socket of the context is
        // open.
        zmq_close(push_);
        zmq_ctx_term(context_);
    }
    void Send(const std::string& name, const std::string& type, const std::string& value)
    {
        // ZMQ_SNDMORE joins the three parts into one message. An empty value still travels as a
        // frame of length zero, so "drop_config system" with no value arrives with the three
        // frames the application requires.
        zmq_send(push_, name.data(), name.size(), ZMQ_SNDMORE);
        zmq_send(push_, type.data(), type.size(), ZMQ_SNDMORE);
        zmq_send(push_, value.data(), value.size(), 0);
    }

private:
    void* context_;
    void* push_;
};

// "loopback" is there to prove that a section not chosen stays out of the device, and the two dns
// entries that a list is reported as one JSON array.
const char* const kNetwork = R"(config interface 'loopback'
	option proto 'static'
	option ipaddr '127.0.0.1'

config interface 'lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	list dns '1.1.1.1'
	list dns '8.8.8.8'
)";
// "timezone" sits beside the chosen "hostname", so its absence from the device shows that the
// option list filters.
const char* const kSystem = R"(config system
	option hostname 'gw-test'
	option timezone 'UTC'

config timeserver 'ntp'
	option enabled '1'
)";
// Two sections of one type make the index matter: section 1 is "office", counting from 0. Its key
// gives the redaction check a secret to look for.
const char* const kWireless = R"(config wifi-iface
	option ssid 'first'

config wifi-iface
	option ssid 'office'
	option key 'hunter2-secret'
	option mode 'ap'
)";

std::string ModuleConfig(const std::string& socket)
{
    // The timing matters to the test: its pauses of 400 and 500 ms exceed the 250 ms report
    // interval, and its pause of 1000 ms covers several 300 ms reconnect periods. The socket path
    // is inserted without JSON escaping, so it must hold no quote or backslash.
    return R"({"ubus": {
  "device_id": "gateway-1",
  "device_report_interval_ms": 250,
  "ubus": {"object_name": "tarnweld-e2e", "reconnect_period": 300, "socket": ")" +
           socket + R"("},
  "uci": {
    "states": [
      {"config": "network", "section": "lan", "config_prefix": true, "options": ["proto", "ipaddr", "dns"]},
      {"config": "wireless", "type": "wifi-iface", "section": 1, "section_prefix": true,
       "alias_map": {"ssid": "name", "mode": ""}}
    ],
    "attributes": [
      {"config": "system", "type": "system", "type_prefix": true, "options": ["hostname"]},
      {"config": "system", "section": "ntp", "option": "enabled"}
    ]
  },
  "listen_event": ["tarnweld.*"],
  "subscribe_notification": [{"path": "gatewayd", "filter": "setled"}, {"path": "gatewayd", "filter": "setgpiodir"}],
  "uci_commands": {"default_access": "none", "rules": {"network": "rw", "firewall": "rw", "wireless": "r"}}
}})";
}

std::string Line(const std::string& message)
{
    // The line end stops a shorter expected text from matching the start of a longer message:
    // "Success" must be the whole result.
    return message + "\n";
}

// The device lines of the driving application that hold the text.
std::size_t DeviceLines(HubProcess& hub, const std::string& text)
{
    // Counts lines, not matches, so one report that holds the text twice counts once. Both texts
    // have to be on the same line, which keeps the module's own log messages out of the count.
    std::size_t count = 0;
    std::istringstream lines(hub.Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ubus-driver:\tdevice gateway-1") != std::string::npos && line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::string LastDeviceLine(HubProcess& hub)
{
    // Stays empty while no device has been logged, so callers wait for a first line before they
    // look at this one.
    std::string last;
    std::istringstream lines(hub.Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ubus-driver:\tdevice gateway-1") != std::string::npos) {
            last = line;
        }
    }
    return last;
}

enum class BusKind { Double, Real };

// Prepares the same UCI files for either bus and leaves the bus stopped, because the test starts
// it itself after the hub. A real bus is skipped, not failed, when the machine lacks its programs
// or namespaces.
class UbusModule : public ::testing::TestWithParam<BusKind> {
protected:
    void SetUp() override
    {
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace (unshare -n, also as a user namespace) for the hub";
        }
        // Checked before the mount namespace, so that a machine without OpenWrt's programs gets
        // the reason that names them.
        if (GetParam() == BusKind::Real && !RealBus::Missing().empty()) {
            GTEST_SKIP() << "real bus: " << RealBus::Missing();
        }
        if (GetParam() == BusKind::Real && !kPrivateMounts) {
            GTEST_SKIP() << "real bus: no private mount namespace for rpcd's /etc/config";
        }
        const auto config = directory_.Path() / "config";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(directory_.Path() / "staging");
        directory_.Write("config/network", kNetwork);
        directory_.Write("config/system", kSystem);
        directory_.Write("config/wireless", kWireless);
        directory_.Write("config/dhcp", "config dnsmasq\n\toption port '53'\n");
        // An existing but empty configuration lets the test drop "firewall" with nothing to delete
        // and then fill it from scratch.
        directory_.Write("config/firewall", "");
        // The double takes its folders as arguments, so it needs neither the bind mounts below nor
        // the rights to make them.
        if (GetParam() == BusKind::Double) {
            bus_ = std::make_unique<DoubleBus>(directory_);
            return;
        }
        bus_ = std::make_unique<RealBus>(directory_);
        // rpcd knows only these two paths; mount points made here go again.
        createdConfigDir_ = ::mkdir("/etc/config", 0755) == 0;
        // mkdir fails if the folder is already there, so the flag is true only for a folder made
        // here, and TearDown leaves an existing one in place.
        createdStagingDir_ = ::mkdir("/tmp/.uci", 0700) == 0;
        ASSERT_EQ(::mount(config.c_str(), "/etc/config", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount((directory_.Path() / "staging").c_str(), "/tmp/.uci", nullptr, MS_BIND, nullptr), 0);
        mounted_ = true;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped or failed, so there may be no bus yet.
        // After a full run the bus is already stopped and this second Stop changes nothing. It
        // comes before the unmounting because rpcd works on those folders.
        if (bus_) {
            bus_->Stop();
        }
        if (mounted_) {
            ::umount2("/tmp/.uci", MNT_DETACH);
            ::umount2("/etc/config", MNT_DETACH);
        }
        // The folders can only be removed after the unmounting above, since rmdir refuses a mount
        // point.
        if (createdStagingDir_) {
            ::rmdir("/tmp/.uci");
        }
        if (createdConfigDir_) {
            ::rmdir("/etc/config");
        }
    }
    std::string UciFile(const std::string& name) const
    {
        // Reads the committed file. Changes that are only staged live in the other folder and do
        // not show here.
        return ReadFile((directory_.Path() / "config" / name).string());
    }

    TemporaryDirectory directory_;
    std::unique_ptr<Bus> bus_;
    bool mounted_ = false;
    bool createdConfigDir_ = false;
    bool createdStagingDir_ = false;
};

// One hub lives through the whole scenario, and each block builds on the files and log lines left
// by those before it, so their order matters. A failed ASSERT ends the test; a failed EXPECT lets
// the later blocks run.
TEST_P(UbusModule, ReportsUciFollowsChangesRunsCommandsAndSurvivesTheBus)
{
    Bus& bus = *bus_;
    const std::string hubConfig = directory_.Write(
        "tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                 R"(","list":[{"module":"e2e-ubus-driver.so"},{"module":")" + bus.Module() +
                                 R"(","config":")" + directory_.Write("di-ubus.cfg", ModuleConfig(bus.Socket())) +
                                 R"("}]}})");
    // The hub starts while the bus is still down; the first block depends on this.
    HubProcess hub({"-c", hubConfig, "-l", "DEBUG"});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();

    {
        SCOPED_TRACE("the bus starts after the module: one warning, then the connection");
        ASSERT_TRUE(hub.WaitForOutput(Line("Ubus: Failed to connect to ubus, retrying..."), seconds(10)))
            << hub.Output();
        std::this_thread::sleep_for(milliseconds(1000));  // several 300 ms retries
        ASSERT_TRUE(bus.Start()) << bus.Log();
        ASSERT_TRUE(hub.WaitForOutput(Line("Ubus: Succesfully connected to ubus"), seconds(10))) << hub.Output();
        // About three retries fit in the pause, so a count of one shows that the warning is given
        // once and not per attempt.
        EXPECT_EQ(Count(hub.Output(), "Failed to connect to ubus, retrying..."), 1u);
        EXPECT_NE(bus.Cli("list").find("tarnweld-e2e"), std::string::npos) << bus.Cli("list");
    }
    {
        SCOPED_TRACE("the chosen options, once, after the initial poll");
        ASSERT_TRUE(WaitFor([&] { return DeviceLines(hub, "network.ipaddr=192.168.1.1") > 0; }, seconds(10)))
            << hub.Output();
        // Two report intervals pass here, so that a wrong second report would be in the log before
        // the lines are counted.
        std::this_thread::sleep_for(milliseconds(500));
        const std::string device = LastDeviceLine(hub);
        // The ";" closes each value, so "enabled=1;" would not match "enabled=10;". The names show
        // the options at work: config_prefix gives "network.", and section_prefix with the alias
        // turns ssid into "@wifi-iface[1].name".
        for (const char* property : {"system.hostname=gw-test;", "enabled=1;", "network.proto=static;",
                                     R"(network.dns=["1.1.1.1","8.8.8.8"];)", "@wifi-iface[1].name=office;",
                                     "@wifi-iface[1].key=<redacted>;"}) {
            EXPECT_NE(device.find(property), std::string::npos) << property << " in " << device;
        }
        EXPECT_EQ(device.find("timezone"), std::string::npos) << device;  // not in the whitelist
        EXPECT_EQ(device.find("mode"), std::string::npos) << device;      // hidden by an empty alias
        EXPECT_EQ(device.find("loopback"), std::string::npos) << device;
        EXPECT_EQ(DeviceLines(hub, "network.ipaddr="), 1u) << hub.Output();
        // The secret is in neither the log nor the device.
        EXPECT_EQ(hub.Output().find("hunter2"), std::string::npos);
    }
    {
        SCOPED_TRACE("a change committed by another bus client: one re-poll, one report");
        // Taken before the change so that polls from the start do not count; only the difference
        // matters.
        const std::size_t polls = Count(hub.Output(), "Received ubus message with uci payload");
        bus.Cli(R"(call uci set '{"config":"network","section":"lan","values":{"ipaddr":"10.0.0.9"}}')");
        bus.Cli(R"(call uci commit '{"config":"network"}')");
        ASSERT_TRUE(WaitFor([&] { return DeviceLines(hub, "network.ipaddr=10.0.0.9") > 0; }, seconds(5)))
            << hub.Output();
        std::this_thread::sleep_for(milliseconds(400));
        EXPECT_EQ(DeviceLines(hub, "network.ipaddr=10.0.0.9"), 1u);
        // The set call only stages the value and the commit announces it, so two calls on the bus
        // lead to one poll.
        EXPECT_EQ(Count(hub.Output(), "Received ubus message with uci payload"), polls + 1);

        // A configuration that no entry uses is not polled.
        bus.Cli(R"(call uci add '{"config":"system","type":"led","name":"status","values":{"sysfs":"x"}}')");
        bus.Cli(R"(call uci set '{"config":"dhcp","section":"@dnsmasq[0]","values":{"port":"5353"}}')");
        bus.Cli(R"(call uci commit '{"config":"dhcp"}')");
        // The recorded announcement proves that the dhcp change really went out. Without this
        // wait, an unchanged poll count could just mean that the event was still to come.
        ASSERT_TRUE(WaitFor(
            [&] { return bus.Record().find(R"(config.change {"config":"dhcp"})") != std::string::npos; }, seconds(5)))
            << bus.Record();
        std::this_thread::sleep_for(milliseconds(400));
        EXPECT_EQ(Count(hub.Output(), "Received ubus message with uci payload"), polls + 1);
        // Drops the staged "led" section, so that the commit of "system" in the restart block
        // carries only that block's own change.
        bus.Cli(R"(call uci revert '{"config":"system"}')");
    }

    Commander commander;
    std::size_t sent = 0;
    // Sends one command and waits for two log lines: the application's note that it is sending,
    // then the module's result.
    const auto command = [&](const std::string& name, const std::string& type, const std::string& value,
                             const std::string& result) {
        // Results are searched from this point on. "set_led status" is sent several times, and an
        // earlier "Success" would otherwise answer for a later one.
        const std::size_t from = hub.Output().size();
        commander.Send(name, type, value);
        // The count runs over the whole log, so the third command has to wait for three "sending"
        // lines. Each message pushed outside this helper must raise it as well.
        ++sent;
        EXPECT_TRUE(WaitFor([&] { return Count(hub.Output(), "ubus-driver:\tsending ") >= sent; }, seconds(5)));
        EXPECT_TRUE(hub.WaitForOutput(Line("Ubus: Command <" + name + "> result: " + result), seconds(5), from))
            << name << "\n"
            << hub.Output();
    };
    {
        SCOPED_TRACE("GPIO and LED commands reach gatewayd");
        command("set_gpioval relay1", "b", "true", "Success");
        command("set_gpiodir relay1", "s", "0", "Success");
        // The three blanks check that the parser skips repeated separators: the record below holds
        // plain "status_led", while the result line repeats the name as sent.
        command("set_led   status_led", "u", "255", "Success");
        const std::string record = bus.Record();
        EXPECT_NE(record.find(R"(gatewayd SetGPIO {"gpio":"relay1","value":true})"), std::string::npos) << record;
        EXPECT_NE(record.find(R"(gatewayd SetGPIODir {"gpio":"relay1","direction":false})"), std::string::npos);
        EXPECT_NE(record.find(R"(gatewayd SetLed {"led":"status_led","value":255})"), std::string::npos);
        // gatewayd announces each call; the filters (whole name, any case) pass two of the three.
        EXPECT_TRUE(hub.WaitForOutput(
            Line(
                R"(Ubus: Received ubus notification from: 'gatewayd'. Method: 'SetLed'. Payload: {"led":"status_led","value":255})"),
            seconds(2)))
            << hub.Output();
        EXPECT_TRUE(hub.WaitForOutput("Method: 'SetGPIODir'", seconds(2)));
        // The closing quote matters here: without it, the text would match 'SetGPIODir', which is
        // expected in the log.
        EXPECT_EQ(hub.Output().find("Method: 'SetGPIO'"), std::string::npos);
        // Bus events of the configured patterns are logged.
        bus.Cli(R"(send tarnweld.test '{"n":1}')");
        bus.Cli(R"(send other.test '{"n":2}')");
        EXPECT_TRUE(hub.WaitForOutput(Line(R"(Ubus: Received ubus event of type: 'tarnweld.test'. Payload: {"n":1})"),
                                      seconds(2)))
            << hub.Output();
        EXPECT_EQ(hub.Output().find("other.test"), std::string::npos);
    }
    {
        SCOPED_TRACE("UCI commands under the access rules");
        // The "config" member of the payload is replaced by the checked argument.
        command("set_options network", "s", R"({"config":"wireless","section":"lan","values":{"proto":"dhcp"}})",
                "Success");
        // The file shows where the change went: the payload named "wireless", yet "network" has
        // the new value.
        EXPECT_NE(UciFile("network").find("option proto 'dhcp'"), std::string::npos) << UciFile("network");
        EXPECT_EQ(UciFile("wireless").find("dhcp"), std::string::npos);
        ASSERT_TRUE(WaitFor([&] { return DeviceLines(hub, "network.proto=dhcp") > 0; }, seconds(5)));

        // The rule for "wireless" is "r", so reading it for the device works while a write is
        // refused.
        command("set_options wireless", "s", R"({"section":"@wifi-iface[0]","values":{"ssid":"x"}})",
                "Permission denied");
        EXPECT_TRUE(hub.WaitForOutput(Line("Ubus: Insufficient access level for config: wireless"), seconds(1)));
        // "system" has no rule of its own and falls to the default access "none", though the
        // module still reports its options.
        command("drop_config system", "s", "", "Permission denied");
        EXPECT_NE(UciFile("system").find("gw-test"), std::string::npos);

        // The text replaces the whole configuration, so "loopback" must be gone afterwards. Values
        // given without quotes come back quoted in the file, and '1 2' has to stay a single list
        // item.
        command("set_config network", "s",
                "config interface 'lan'\n option proto static\n option ipaddr 10.1.1.1\n"
                "config switch\n option name sw0\n list ports '1 2'\n",
                "Success");
        const std::string network = UciFile("network");
        EXPECT_EQ(network.find("loopback"), std::string::npos) << network;
        EXPECT_NE(network.find("option ipaddr '10.1.1.1'"), std::string::npos) << network;
        EXPECT_NE(network.find("config switch"), std::string::npos) << network;
        EXPECT_NE(network.find("list ports '1 2'"), std::string::npos) << network;
        ASSERT_TRUE(WaitFor([&] { return DeviceLines(hub, "network.ipaddr=10.1.1.1") > 0; }, seconds(5)));

        // The second section cannot be added: everything is reverted.
        command("set_config network", "s", "config interface 'wan'\n option proto dhcp\nconfig 'bad type!'\n",
                "Invalid argument");
        // The earlier copy of the file is the measure: the valid "wan" section ahead of the bad
        // one must leave no trace.
        EXPECT_EQ(UciFile("network"), network);
        // The file alone would not reveal a leftover in staging, which a later commit could write,
        // so the pending changes are checked too.
        EXPECT_EQ(bus.Cli(R"(call uci changes '{"config":"network"}')").find("wan"), std::string::npos);

        command("drop_config firewall", "s", "", "Success");  // nothing there to delete
        command("set_config firewall", "s", "config defaults\n option input ACCEPT\n", "Success");
        EXPECT_NE(UciFile("firewall").find("option input 'ACCEPT'"), std::string::npos);
        // The command needs no value; the text given here must not change the outcome.
        command("drop_config firewall", "s", "ignored", "Success");
        EXPECT_EQ(UciFile("firewall").find("config"), std::string::npos) << UciFile("firewall");
    }
    {
        SCOPED_TRACE("malformed commands are answered and the module goes on");
        // Just past the limit: 255 was accepted above and 256 is refused. No call is made, so the
        // result is the text for a missing answer, not a bus error.
        command("set_led status", "s", "256", "failure, no command result received");
        command("set_gpioval relay1", "s", "yes", "failure, no command result received");
        // "values" has to be an object; a list is valid JSON but is refused.
        command("set_options network", "s", R"({"section":"lan","values":[]})", "failure, no command result received");
        EXPECT_TRUE(
            hub.WaitForOutput(Line("Ubus : Command Parser: Failed to parse received command JSON Data"), seconds(1)));
        // An option before any "config" line belongs to no section, so the parser rejects the
        // text.
        command("set_config network", "s", "option x y\n", "failure, no command result received");
        EXPECT_TRUE(hub.WaitForOutput("[ EXCEPTION ] UCIParser: Failed to tokenize UCI config", seconds(1)));
        command("set_config", "s", "config x\n", "failure, no command result received");
        // An unknown name has a result of its own, distinct from that of a known command with bad
        // arguments.
        command("reboot now", "s", "", "Unknown command");
        // Pushed directly because this type is refused before a command runs: the module logs
        // another message, and the helper would wait for a result line in vain.
        commander.Send("set_led status", "d", "1.5");
        ++sent;
        EXPECT_TRUE(hub.WaitForOutput("Received device command with invalid data type: set_led status", seconds(5)));
        // The payload is never logged, only its length.
        EXPECT_EQ(hub.Output().find("option input ACCEPT"), std::string::npos);
        // A valid command last shows that the module still works after all the refusals, and that
        // a signed integer is accepted for an LED.
        command("set_led status", "i", "3", "Success");
    }
    {
        SCOPED_TRACE("a gatewayd call that times out, then the next one works");
        // The temporary stream closes at the end of the statement, so the script is complete
        // before the command is sent. Opening it also empties the file, so each script replaces
        // the one before and the last one leaves none.
        std::ofstream(bus.Script()) << "SetLed 0 700\n";
        command("set_led status", "s", "4", "Request timed out");
        std::ofstream(bus.Script()) << "SetLed 4 0\n";
        command("set_led status", "s", "5", "Not found");
        std::ofstream(bus.Script()) << "";
        command("set_led status", "s", "6", "Success");
    }
    {
        SCOPED_TRACE("the bus restarts: reconnection, subscriptions and the own object come back");
        bus.Stop();
        ASSERT_TRUE(hub.WaitForOutput(Line("Ubus: Disconnected from ubus, attempting to reconnect"), seconds(5)))
            << hub.Output();
        // Counted after the disconnect because the log already holds the first connection; only a
        // further one proves the reconnect.
        const std::size_t connected = Count(hub.Output(), "Succesfully connected to ubus");
        ASSERT_TRUE(bus.Start(milliseconds(1500))) << bus.Log();
        ASSERT_TRUE(
            WaitFor([&] { return Count(hub.Output(), "Succesfully connected to ubus") > connected; }, seconds(10)))
            << hub.Output();
        EXPECT_TRUE(WaitFor([&] { return bus.Cli("list").find("tarnweld-e2e") != std::string::npos; }, seconds(5)));
        // "service" came up 1.5 s after the rest: its subscription is retried.
        ASSERT_TRUE(WaitFor(
            [&] {
                bus.Cli(R"(call uci set '{"config":"system","section":"ntp","values":{"enabled":"0"}}')");
                bus.Cli(R"(call uci commit '{"config":"system"}')");
                return hub.Output().find("enabled=0;") != std::string::npos;
            },
            seconds(10)))
            << hub.Output();
        command("set_led status", "s", "7", "Success");
    }

    hub.Signal(SIGTERM);
    ASSERT_TRUE(hub.WaitForExit(seconds(40))) << hub.Output();
    // This line shows that the module ended in order and was not just cut off with the process.
    EXPECT_NE(hub.Output().find(Line("DIUbus:\tUbus DI stopped")), std::string::npos);
    // The log is printed when something failed or on request, since the folder with the bus files
    // is only temporary.
    if (HasFailure() || std::getenv("TARNWELD_E2E_VERBOSE") != nullptr) {
        std::cout << hub.Output() << hub.Errors() << "\n--- stand-ins:\n" << bus.Record();
    }
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(hub.Output().find("[ FATAL ]"), std::string::npos) << hub.Output();
    // Sanitizers report on standard error, and some reports do not change the exit status, so
    // their texts are searched for as well.
    EXPECT_EQ(hub.Errors().find("runtime error"), std::string::npos) << hub.Errors();
    EXPECT_EQ(hub.Errors().find("AddressSanitizer"), std::string::npos) << hub.Errors();
    // The bus outlives the hub, so the module shuts down with a live connection.
    bus.Stop();
}

INSTANTIATE_TEST_SUITE_P(Buses, UbusModule, ::testing::Values(BusKind::Double, BusKind::Real),
                         [](const ::testing::TestParamInfo<BusKind>& info) {
                             // GoogleTest puts this name into the test's full name, where only
                             // letters, digits and underscores are allowed.
                             return info.param == BusKind::Double ? "Double" : "RealDaemons";
                         });

}  // namespace
