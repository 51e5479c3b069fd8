#include "Route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

using namespace Tarnweld;
using namespace Tarnweld::Socket::ZMQ;
using Tarnweld::Core::IPC;
using Tarnweld::Core::Route;
namespace Channels = Tarnweld::Core::Channels;

namespace {

// Channel names land as socket files in the runtime directory that every
// test of this program shares: every device id here is unique to this process.
std::string UniqueId()
{
    // The process id keeps programs running side by side apart, the counter the ids within one.
    static std::atomic<int> counter{0};
    return "route-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool WaitFor(const std::function<bool()>& condition)
{
    // 200 tries 10 ms apart give about two seconds; the check after the loop still counts a change
    // made during the last sleep.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A device route as the hub builds one: a Pull on the report channel that
// counts what arrives, a Push on the command channel.
struct DeviceRoute {
    DeviceRoute(IPC& ipc, std::vector<std::string>& warnings, const std::string& deviceId = UniqueId())
        : id(deviceId),
          route(std::make_shared<Route>(ipc, [&warnings](const std::string& line) { warnings.push_back(line); }))
    {
        const auto report = Channels::DeviceReport(id);
        const auto command = Channels::DeviceCommand(id);
        route->OpenChannel(report);
        route->OpenChannel(command);
        auto pull = std::make_shared<Pull>(PathInproc(report.name, false));
        auto push = std::make_shared<Push>(PathInproc(command.name, false));
        // The handler captures this, so a DeviceRoute must not move while its route runs; the
        // tests keep it in a local or behind a unique_ptr.
        route->Holder().AddSocket(id + "-report", pull, [this, pull] {
            pull->Receive();
            ++reports;
        });
        route->SetCommandSocket(push);
        route->Start();
    }

    std::string id;
    std::shared_ptr<Route> route;
    // Atomic because the handler counts while the test's thread polls it in WaitFor.
    std::atomic<int> reports{0};
};

std::vector<std::string> ChannelNames(const IPC& ipc)
{
    std::vector<std::string> names;
    for (const auto& entry : ipc.GetChannelTable()) {
        names.push_back(entry.second.name);
    }
    return names;
}

TEST(Route, CarriesTrafficUntilClosedThenFreesItsChannels)
{
    IPC ipc;
    std::vector<std::string> warnings;
    DeviceRoute device(ipc, warnings);
    EXPECT_EQ(ipc.GetChannelTable().size(), 2u);

    Push reporter(PathIpc(Channels::IpcPath(Channels::DeviceReport(device.id).name), false));
    Pull commands(PathIpc(Channels::IpcPath(Channels::DeviceCommand(device.id).name), false));
    // Bounds the Receive below, so a lost command fails the test instead of holding it up.
    commands.SetTimeout(2000);
    ASSERT_TRUE(reporter.Send("report"));
    ASSERT_TRUE(WaitFor([&] { return device.reports == 1; }));
    ASSERT_EQ(device.route->SendCommand("command"), Route::ESendResult::SENT);
    EXPECT_EQ(commands.Receive(), "command");

    device.route->Close();
    EXPECT_TRUE(ipc.GetChannelTable().empty());
    EXPECT_EQ(device.route->SendCommand("late"), Route::ESendResult::NO_SOCKET);
    device.route->Close();  // twice is harmless
    EXPECT_TRUE(warnings.empty());

    // The names are free again: the same device gets a new route at once.
    DeviceRoute again(ipc, warnings, device.id);
    EXPECT_EQ(ipc.GetChannelTable().size(), 2u);
}

TEST(Route, ChannelsAlreadyGoneAreReportedNotThrown)
{
    IPC ipc;
    std::vector<std::string> warnings;
    DeviceRoute device(ipc, warnings);
    // The channel goes away behind the route's back. Close must still free the command channel and
    // name the missing one in a single warning.
    ipc.CloseChannel(Channels::DeviceReport(device.id).name);
    device.route->Close();
    EXPECT_TRUE(ipc.GetChannelTable().empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings.front().find(Channels::DeviceReport(device.id).name), std::string::npos) << warnings.front();
}

TEST(Route, ClosingTogetherEndsEveryRouteAndChannel)
{
    IPC ipc;
    std::vector<std::string> warnings;
    std::vector<std::unique_ptr<DeviceRoute>> devices;
    // The leading null checks that CloseTogether passes over empty entries.
    std::vector<std::shared_ptr<Route>> routes{nullptr};
    for (int index = 0; index < 40; ++index) {
        devices.push_back(std::make_unique<DeviceRoute>(ipc, warnings));
        routes.push_back(devices.back()->route);
    }
    // 40 devices with a report and a command channel each.
    ASSERT_EQ(ipc.GetChannelTable().size(), 80u);
    devices.front()->route->Close();  // already closed ones are skipped

    Route::CloseTogether(routes);
    EXPECT_TRUE(ChannelNames(ipc).empty());
    for (const auto& device : devices) {
        EXPECT_EQ(device->route->SendCommand("late"), Route::ESendResult::NO_SOCKET) << device->id;
    }
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
