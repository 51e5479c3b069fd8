// A real tarnweld-core loads one device interface and one application built
// on the module bases (and one interface that breaks while it starts) and
// the two talk through it: reports, device events filtered by the
// application's patterns, state reads, commands, loss and the service stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/HubProcess.h"

namespace {

const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork();

using std::chrono::seconds;

std::string Line(const std::string& client, const std::string& message)
{
    return "\t" + client + ":\t" + message + "\n";
}

// The position of the text in the hub's output, npos when it is not there.
std::size_t Find(Tarnweld::Testing::HubProcess& hub, const std::string& text)
{
    return hub.Output().find(text);
}

}  // namespace

TEST(ModuleBases, InterfaceAndApplicationTalkThroughARunningHub)
{
    if (!kPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace";
    }
    Tarnweld::Testing::TemporaryDirectory directory;
    const std::string config =
        directory.Write("tarnweld-core.cfg", R"({"modules":{"path":")" + Tarnweld::Testing::LibraryDirectory() +
                                                 R"(","list":[{"module":"fixture-bases-application.so"},)"
                                                 R"({"module":"fixture-bases-interface.so"},)"
                                                 R"({"module":"fixture-bases-broken.so"}]}})");
    Tarnweld::Testing::HubProcess hub({"-c", config});
    ASSERT_TRUE(hub.WaitForOutput("Service started.\n", seconds(30))) << hub.Output() << hub.Errors();

    // The broken interface registered, failed on start and was unloaded,
    // which unregistered it; the other two keep going.
    EXPECT_TRUE(hub.WaitForOutput("Registering interface in topology: fixture-broken", seconds(1)));
    EXPECT_TRUE(hub.WaitForOutput("broken on start", seconds(1)));
    EXPECT_TRUE(hub.WaitForOutput("Removing interface from topology: fixture-broken", seconds(5)));

    for (const char* client : {"fixture-app", "fixture-di"}) {
        EXPECT_TRUE(hub.WaitForOutput(Line(client, "service start received"), seconds(5))) << client;
    }

    // Discovery: the application reads the door, then commands it; the reply
    // holds the state last reported, the interface reports the new one.
    const struct {
        const char* client;
        const char* message;
    } steps[] = {
        {"fixture-app", "discovered door-1 open=no"},
        {"fixture-app", "details door-1 open=no"},
        {"fixture-di", "command for door-1"},
        {"fixture-app", "command reply door-1 open=no"},
        {"fixture-app", "updated door-1 open=yes"},
        // The application asked the interface to stop reporting the door;
        // it expires in the hub's cache and both modules learn of the loss.
        {"fixture-app", "lost door-1"},
        {"fixture-di", "lost door-1"},
    };
    for (const auto& step : steps) {
        EXPECT_TRUE(hub.WaitForOutput(Line(step.client, step.message), seconds(15)))
            << step.client << ": " << step.message << "\n"
            << hub.Output();
    }
    EXPECT_LT(Find(hub, Line("fixture-app", "discovered door-1 open=no")),
              Find(hub, Line("fixture-app", "updated door-1 open=yes")));
    EXPECT_TRUE(hub.WaitForOutput("Device lost: door-1", seconds(1)));

    // The lamp never matched the application's pattern.
    EXPECT_NE(Find(hub, "New device discovered: lamp-1"), std::string::npos);
    EXPECT_EQ(Find(hub, Line("fixture-app", "discovered lamp-1")), std::string::npos);
    EXPECT_EQ(Find(hub, "lamp-1 open="), std::string::npos);

    // The service stop reaches both modules, whose workers end.
    hub.Signal(SIGTERM);
    for (const char* client : {"fixture-app", "fixture-di"}) {
        EXPECT_TRUE(hub.WaitForOutput(Line(client, "service stop received"), seconds(10))) << client;
        EXPECT_TRUE(hub.WaitForOutput(Line(client, "worker ended"), seconds(5))) << client;
        EXPECT_LT(Find(hub, Line(client, "service stop received")), Find(hub, Line(client, "worker ended")));
    }
    ASSERT_TRUE(hub.WaitForExit(seconds(40))) << hub.Output();
    EXPECT_EQ(hub.ExitStatus(), 0);
    EXPECT_EQ(Find(hub, "[ FATAL ]"), std::string::npos) << hub.Output();
    EXPECT_NE(Find(hub, "service TarnweldCore finished"), std::string::npos);
}
