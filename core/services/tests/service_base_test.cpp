#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "../../log/tests/LogTestSupport.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClient.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/core/ServiceBase.h"

using Tarnweld::Log::LogClient;
using Tarnweld::Log::LogEntry;
using Tarnweld::Log::LogLevel;
using Tarnweld::Services::ServiceBase;

namespace {

class TestService : public ServiceBase {
public:
    TestService(const std::string& name, std::function<void(TestService&)> work)
        : ServiceBase(name), work_(std::move(work))
    {
    }
    // Ends the thread before work_ is destroyed; the base destructor would come too late, as the
    // members of this class are gone by then.
    ~TestService() override { CancelThread(); }

    // Begins as the id that belongs to no thread, which is how the test can tell that Worker() has
    // not run yet.
    std::thread::id workerThread_;
    std::string configPathSeen_;

protected:
    void Worker() override
    {
        workerThread_ = std::this_thread::get_id();
        configPathSeen_ = GetConfigPath();
        work_(*this);
    }

private:
    std::function<void(TestService&)> work_;
};

}  // namespace

TEST(ServiceBase, StartRunsTheWorkerOnTheServiceThreadAndReturnsWhenItEnds)
{
    std::atomic<bool> stop{false};
    TestService service("svc", [&stop](TestService& self) {
        // Runs until told to stop, as a real service does.
        while (!stop && self.IsThreadAlive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(service.GetName(), "svc");
    EXPECT_EQ(service.GetThreadName(), "svc");
    EXPECT_TRUE(service.GetConfigPath().empty());
    service.SetConfigPath("/tmp/svc.cfg");

    std::atomic<bool> returned{false};
    // Start() blocks, so it gets a thread of its own and the test stays free to watch the worker
    // and stop it.
    std::thread caller([&] {
        service.Start();
        returned = true;
    });
    ASSERT_TRUE(TarnweldTest::WaitFor([&] { return service.workerThread_ != std::thread::id(); }));
    EXPECT_FALSE(returned);  // Start blocks while the worker runs
    stop = true;
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_NE(service.workerThread_, caller.get_id());
    EXPECT_EQ(service.configPathSeen_, "/tmp/svc.cfg");

    // A worker that returns at once lets Start return at once, again and again.
    TestService quick("quick", [](TestService&) {});
    quick.Start();
    quick.Start();
    EXPECT_NE(quick.workerThread_, std::this_thread::get_id());
}

// The FATAL entry goes out through the service's own client, which talks to
// the hub's fixed log input: that end is played in a private network namespace.
TEST(ServiceBase, FailingWorkerIsLoggedAtFatalAndStartReturns)
{
    if (!TarnweldTest::RunsInPrivateNetwork()) {
        return;
    }
    TarnweldTest::BoundSubscriber input(LogClient::LogInputAddress());

    const struct {
        const char* name;
        std::function<void(TestService&)> work;
        std::string text;
    } cases[] = {
        {"system exception", [](TestService&) { throw Tarnweld::Exception("Config", "file not found"); },
         "[ EXCEPTION ] Config: file not found"},
        {"messaging error", [](TestService&) { throw zmq::error_t(EADDRINUSE); }, zmq_strerror(EADDRINUSE)},
        {"integer", [](TestService&) { throw 42; }, "Unspecified exception occured."},
        {"standard exception", [](TestService&) { throw std::runtime_error("boom"); },
         "Unspecified exception occured."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestService service("core", c.work);
        // Connect first: entries published before the subscription arrives are lost.
        bool connected = false;
        for (int attempt = 0; attempt < 200 && !connected; ++attempt) {
            service.Log("probe", LogLevel::TRACE);
            connected = !input.Receive(20).empty();
        }
        ASSERT_TRUE(connected);

        EXPECT_NO_THROW(service.Start());

        std::vector<LogEntry> fatal;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fatal.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const LogEntry& entry : TarnweldTest::DecodeEntries(input.Receive(50))) {
                if (entry.GetLogLevel() == LogLevel::FATAL) {
                    fatal.push_back(entry);
                }
            }
        }
        // Anything else the worker logged would have arrived by now.
        for (const LogEntry& entry : TarnweldTest::DecodeEntries(input.Receive(100))) {
            EXPECT_NE(entry.GetLogLevel(), LogLevel::FATAL) << entry.GetMessage();
        }
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal[0].GetClient(), "core");
        EXPECT_EQ(fatal[0].GetMessage(), c.text);
    }
}
