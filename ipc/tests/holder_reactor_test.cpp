// The reactors behind socket holders: fixed threads, whole bursts per
// wake-up, stopping without pauses, from anywhere.

#include <dirent.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestEndpoints.h"
#include "tarnweld/ipc/MultiSocketHolder.h"
#include "tarnweld/ipc/Reactor.h"
#include "tarnweld/ipc/Sockets.h"

using namespace Tarnweld::Socket::ZMQ;
using namespace std::chrono_literals;
using TarnweldTest::ThreadCount;
using TarnweldTest::WaitUntil;

namespace {

struct Line {
    std::shared_ptr<Pull> pull;
    std::unique_ptr<Push> push;
};

Line MakeLine()
{
    const std::string name = "inproc://" + TarnweldTest::UniqueInprocName("engine");
    Line line;
    line.pull = std::make_shared<Pull>(PathFromString(name, true));
    line.push = std::make_unique<Push>(PathFromString(name, false));
    return line;
}

}  // namespace

// Threads belong to the reactors, not to the holders they serve, and idle
// holders wake nobody up.
TEST(HolderReactor, ThreadCountDoesNotGrowAndIdleHoldersCostNoWakeUps)
{
    {
        // The reactors start on first use, the messaging library's own
        // threads with the first socket.
        Line line = MakeLine();
        MultiSocketHolder holder;
        holder.AddSocket("in", line.pull, [] {});
        holder.Start();
    }
    const std::size_t before = ThreadCount();

    constexpr int kHolders = 300;  // two sockets each, within the context's default limit of 1023
    std::vector<Line> lines;
    std::vector<std::unique_ptr<MultiSocketHolder>> holders;
    std::atomic<int> calls{0};
    for (int index = 0; index < kHolders; ++index) {
        lines.push_back(MakeLine());
        auto pull = lines.back().pull;
        holders.push_back(std::make_unique<MultiSocketHolder>());
        holders.back()->AddSocket("in", pull, [pull, &calls] {
            pull->Receive();
            ++calls;
        });
        holders.back()->Start();
    }
    EXPECT_EQ(ThreadCount(), before);
    for (Line& line : lines) {
        line.push->Send("x");
    }
    EXPECT_TRUE(WaitUntil([&] { return calls == kHolders; }));

    const std::uint64_t turns = HolderReactorTurns();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(HolderReactorTurns(), turns);
}

// A burst is taken in few wake-ups, in order; one holder's callbacks never
// overlap, even with two sockets busy at once.
TEST(HolderReactor, HolderDrainsBurstsInOrderOneCallbackAtATime)
{
    constexpr int kBurst = 1000;  // what one inproc pipe holds without blocking the sender
    Line first = MakeLine();
    Line second = MakeLine();
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> received{0};
    MultiSocketHolder holder;
    for (Line* line : {&first, &second}) {
        auto pull = line->pull;
        holder.AddSocket(pull == first.pull ? "first" : "second", pull, [&, pull] {
            if (++inside > 1) {
                ++overlaps;
            }
            const std::string data = pull->Receive();
            if (pull == first.pull) {
                seen.push_back(std::stoi(data));
            }
            --inside;
            ++received;
        });
    }
    for (int index = 0; index < kBurst; ++index) {
        first.push->Send(std::to_string(index));
    }
    const std::uint64_t turnsBefore = HolderReactorTurns();
    holder.Start();
    ASSERT_TRUE(WaitUntil([&] { return received == kBurst; }));
    EXPECT_LT(HolderReactorTurns() - turnsBefore, static_cast<std::uint64_t>(kBurst / 10));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBurst));
    for (int index = 0; index < kBurst; ++index) {
        ASSERT_EQ(seen[index], index);
    }

    std::thread other([&] {
        for (int index = 0; index < kBurst; ++index) {
            second.push->Send("s");
        }
    });
    for (int index = 0; index < kBurst; ++index) {
        first.push->Send(std::to_string(kBurst + index));
    }
    other.join();
    EXPECT_TRUE(WaitUntil([&] { return received == 3 * kBurst; }));
    EXPECT_EQ(overlaps, 0);
    holder.Stop();
}

// What callbacks may do to holders, their own included, without deadlock,
// and what follows from it.
TEST(HolderReactor, CallbacksMayStopAndChangeHolders)
{
    struct Case {
        const char* title;
        // Runs inside the callback of `self`; `others` are started holders
        // (spread over the reactors of the pool, so some share self's thread).
        std::function<void(std::unique_ptr<MultiSocketHolder>& self,
                           std::vector<std::unique_ptr<MultiSocketHolder>>& others, Line& extra)>
            action;
        bool selfServedAgain;
        bool othersServedAgain;
        bool extraServed;
    };
    const Case cases[] = {
        {"destroys itself", [](auto& self, auto&, auto&) { self.reset(); }, false, true, false},
        {"stops itself", [](auto& self, auto&, auto&) { self->Stop(); }, false, true, false},
        {"destroys other holders", [](auto&, auto& others, auto&) { others.clear(); }, true, false, false},
        {"asks others to stop, then waits",
         [](auto&, auto& others, auto&) {
             for (auto& other : others) {
                 other->RequestStop();
             }
             for (auto& other : others) {
                 other->Stop();
             }
         },
         true, false, false},
        {"adds a socket to itself",
         [](auto& self, auto&, Line& extra) {
             self->AddSocket("extra", extra.pull, [&extra] { extra.pull->Receive(); });
         },
         true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Line own = MakeLine();
        Line extra = MakeLine();
        std::atomic<int> ownCalls{0};
        std::atomic<bool> actionDone{false};
        std::unique_ptr<MultiSocketHolder> self = std::make_unique<MultiSocketHolder>();
        std::vector<std::unique_ptr<MultiSocketHolder>> others;
        std::vector<Line> otherLines;
        std::atomic<int> otherCalls{0};
        for (std::size_t index = 0; index < 2 * kHolderReactors; ++index) {
            otherLines.push_back(MakeLine());
        }
        Line* extraLine = &extra;
        auto pull = own.pull;
        self->AddSocket("own", pull, [&, pull] {
            pull->Receive();
            if (++ownCalls == 1) {
                c.action(self, others, *extraLine);
                actionDone = true;
            }
        });
        self->Start();
        for (Line& line : otherLines) {
            auto otherPull = line.pull;
            others.push_back(std::make_unique<MultiSocketHolder>());
            others.back()->AddSocket("in", otherPull, [otherPull, &otherCalls] {
                otherPull->Receive();
                ++otherCalls;
            });
            others.back()->Start();
        }

        own.push->Send("go");
        ASSERT_TRUE(WaitUntil([&] { return actionDone.load(); }));
        // The extra socket's callback counts through the pull it received on.
        extra.push->Send("extra");
        own.push->Send("again");
        for (Line& line : otherLines) {
            line.push->Send("x");
        }
        const int expectedOwn = c.selfServedAgain ? 2 : 1;
        const int expectedOthers = c.othersServedAgain ? static_cast<int>(otherLines.size()) : 0;
        EXPECT_TRUE(WaitUntil([&] { return ownCalls == expectedOwn && otherCalls == expectedOthers; }, 2000ms))
            << ownCalls << " own, " << otherCalls << " others";
        if (c.extraServed) {
            zmq_pollitem_t item{extra.pull->GetZmqSocket(), 0, ZMQ_POLLIN, 0};
            EXPECT_TRUE(WaitUntil([&] { return zmq_poll(&item, 1, 0) == 0; }));
        }
        std::this_thread::sleep_for(50ms);  // nothing more arrives late
        EXPECT_EQ(ownCalls, expectedOwn);
        EXPECT_EQ(otherCalls, expectedOthers);
        self.reset();
        others.clear();
    }
}

TEST(HolderReactor, ManyHoldersStopTogetherQuickly)
{
    constexpr int kHolders = 400;  // two sockets each, within the context's default limit
    std::vector<Line> lines;
    std::vector<std::unique_ptr<MultiSocketHolder>> holders;
    for (int index = 0; index < kHolders; ++index) {
        lines.push_back(MakeLine());
        auto pull = lines.back().pull;
        holders.push_back(std::make_unique<MultiSocketHolder>());
        holders.back()->AddSocket("in", pull, [pull] { pull->Receive(); });
        holders.back()->Start();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& holder : holders) {
        holder->RequestStop();
    }
    holders.clear();
    // A bound far from the 100 ms that each holder used to cost, not a goal.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
