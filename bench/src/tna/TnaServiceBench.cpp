// tarnweld-bench-tna: the TNA service exchange over Socket.IO against the
// service simulator (sim/tna-service) on loopback, in one run on this machine:
//   - round trip of "tag.scan" answered by "tag.scan.processed", through
//     TNAClientSIO and its handler (median and p99);
//   - round trip of an emit acknowledged by the server, through the Socket.IO
//     client alone;
//   - what an idle, connected client adds to the process: resident memory
//     and threads.
// Sequential round trips: one emit, then wait for its answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/sim/TnaServiceSim.h"
#include "tarnweld/tna/TNAClientSIO.h"
#include "tarnweld/transport/socketio/Client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace Tarnweld::Applications::TNA;

// Discards each message, so that writing logs does not add to the measured times. One instance is
// shared by both clients.
class NullLog : public Tarnweld::Log::ILogClient {
public:
    void Log(const std::string&, const Tarnweld::Log::LogLevel::ELogLevel&) override {}
};

// Signals every answer of the service to the waiting measurement loop.
class BenchClient : public TNAClientSIO {
public:
    // Shuts down here, not in the base class: while this body runs, mutex_ and wake_ still exist
    // and the overrides still apply, so a late callback finds a whole object.
    ~BenchClient() override { ShutdownClient(); }

    void OnConnectionEstablished() override {}
    void OnConnectionClosed() override {}
    void OnConnectionDropped() override {}
    void OnConnected() override {}
    void OnDisconnected() override {}
    void OnReconnectScheduled() override {}
    void OnReconnectAttempt() override {}
    void OnFail() override {}
    void ErrorCallback(const std::string&) override {}
    void AuthorizedCallback() override {}
    void ExceptionCallback(ExceptionCode, const std::string&, const std::string&) override {}
    void OnUnauthorizedException() override {}
    // The only callback that counts as an answer. A scan answered by an error goes to the empty
    // TagScanErrorCallback, so the loop waits out its limit and books the scan as lost.
    void TagScanProcessedCallback(const Direction&) override { Answered(); }
    void TagScanErrorCallback() override {}
    void UpdateTagsCallback() override {}

    // Counts under the lock and wakes the loop. The count stays even if nobody is waiting yet, so
    // an answer that beats the wait is not missed.
    void Answered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++answers_;
        wake_.notify_all();
    }
    // Waits until the total number of answers reaches count, or returns false when the bound has
    // passed. The condition is checked before sleeping and after each wake-up, so early answers
    // and spurious wake-ups do no harm.
    bool WaitForAnswers(std::uint64_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, bound, [&] { return answers_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    // Total since construction, never reset; callers therefore ask for a running total, not for
    // one more answer.
    std::uint64_t answers_ = 0;
};

struct SLatency {
    std::uint64_t samples = 0;
    std::uint64_t lost = 0;
    double p50Us = 0;
    double p99Us = 0;
};

// Takes the samples by value because it sorts them. Lost round trips have no time and do not enter
// the percentiles; they are only reported beside them.
SLatency Summarise(std::vector<double> microseconds, std::uint64_t lost)
{
    SLatency latency;
    latency.samples = microseconds.size();
    latency.lost = lost;
    // Without samples the percentiles stay 0; the size minus 1 below would wrap around for an
    // empty list.
    if (microseconds.empty()) {
        return latency;
    }
    std::sort(microseconds.begin(), microseconds.end());
    const auto at = [&](double fraction) {
        // Picks an existing sample, rounding the position down. With 2000 samples the median is at
        // 0.5 * 1999 = 999.5, so index 999, and p99 at 1979.01, so index 1979.
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(microseconds.size() - 1));
        return microseconds[index];
    };
    latency.p50Us = at(0.5);
    latency.p99Us = at(0.99);
    return latency;
}

struct SStatus {
    std::uint64_t residentKb = 0;
    std::uint64_t threads = 0;
};

// Reads this process's own entries from Linux's /proc. A line such as "VmRSS: 5120 kB" splits into
// name, number and unit, and the unit is not read. An entry that is not found stays 0.
SStatus OwnStatus()
{
    SStatus status;
    std::ifstream file("/proc/self/status");
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "VmRSS:") {
            fields >> status.residentKb;
        } else if (name == "Threads:") {
            fields >> status.threads;
        }
    }
    return status;
}

// Keeps fractions of a microsecond, as the result is a double and not a whole tick count.
double Microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

}  // namespace

int main(int argc, char* argv[])
{
    std::uint64_t samples = 2000;
    std::string json;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // Arguments apply in order, so the last one wins: "--smoke --samples 200" takes 200
        // samples, the reverse order 50.
        if (argument == "--smoke") {
            samples = 50;
        } else if (argument == "--samples" && index + 1 < argc) {
            // The check for a following argument is part of the condition, so an option without
            // its value ends in the usage message.
            samples = std::stoull(argv[++index]);
        } else if (argument == "--json" && index + 1 < argc) {
            json = argv[++index];
        } else {
            std::cerr << "usage: tarnweld-bench-tna [--smoke] [--samples N] [--json PATH]\n";
            return 2;
        }
    }

    try {
        Tarnweld::Testing::TnaServiceSim sim;
        const std::string url = sim.BaseUrl() + "/socket.io/";
        auto log = std::make_shared<NullLog>();

        // The idle footprint: the process before and after one connected
        // client has sat idle for a second.
        const SStatus before = OwnStatus();
        auto client = std::make_unique<BenchClient>();
        client->SetSIOLogClient(log);
        client->SetBaseUrl(url);
        // The object alone brings a log client of its own (ZeroMQ threads).
        const SStatus constructed = OwnStatus();
        // Connecting goes on in the background, so the loop below polls for it, for at most 10 s.
        client->Connect();
        const auto connectDeadline = Clock::now() + 10s;
        while (!client->IsConnected() && Clock::now() < connectDeadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (!client->IsConnected()) {
            std::cerr << "tarnweld-bench-tna: no connection to the simulator\n";
            return 1;
        }
        std::this_thread::sleep_for(1s);
        // Compared with the first reading this gives the cost of the whole client, compared with
        // the second the cost of the connection alone.
        const SStatus idle = OwnStatus();

        // "tag.scan" -> "tag.scan.processed" through the TNA client.
        std::vector<double> scanRoundTrips;
        std::uint64_t scanLost = 0;
        // Built once outside the loop, so its construction is not part of the round trips.
        const TagPunch punch(1700000000, {0x04, 0xA1, 0xB2, 0xC3});
        for (std::uint64_t sample = 0; sample < samples; ++sample) {
            const auto start = Clock::now();
            client->TagScan(punch);
            // The expected total leaves out lost scans. If samples 0 to 2 were answered and sample
            // 3 was lost, sample 4 waits for 4 + 1 - 1 = 4 answers.
            if (!client->WaitForAnswers(sample + 1 - scanLost, 2s)) {
                ++scanLost;
                continue;
            }
            scanRoundTrips.push_back(Microseconds(Clock::now() - start));
        }
        const SLatency scan = Summarise(scanRoundTrips, scanLost);
        // Ends the TNA client before the next part, so its connection does not run beside the one
        // measured there.
        client.reset();

        // An acknowledged emit through the Socket.IO client alone.
        Tarnweld::Transport::SocketIO::Client raw;
        raw.SetLogClient(log);
        raw.Connect(url);
        const auto rawDeadline = Clock::now() + 10s;
        while (!raw.Connected() && Clock::now() < rawDeadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::vector<double> ackRoundTrips;
        std::uint64_t ackLost = 0;
        std::mutex mutex;
        std::condition_variable wake;
        std::uint64_t acks = 0;
        for (std::uint64_t sample = 0; sample < samples && raw.Connected(); ++sample) {
            const auto start = Clock::now();
            // The callback takes the mutex, so the loop must not hold it while emitting; it locks
            // only afterwards. An acknowledgement that arrives in between is already counted, and
            // the wait returns at once.
            raw.Emit("echo", {R"({"tagId":"04A1B2C3"})"}, [&](const rapidjson::Value&) {
                std::lock_guard<std::mutex> lock(mutex);
                ++acks;
                wake.notify_all();
            });
            std::unique_lock<std::mutex> lock(mutex);
            // Same running total as for the scans: acknowledgements so far against samples sent
            // less those given up after 2 s.
            if (!wake.wait_for(lock, 2s, [&] { return acks >= sample + 1 - ackLost; })) {
                ++ackLost;
                continue;
            }
            ackRoundTrips.push_back(Microseconds(Clock::now() - start));
        }
        const SLatency ack = Summarise(ackRoundTrips, ackLost);

        std::cout << "TNA service over Socket.IO (loopback, simulator in Node.js), " << samples
                  << " sequential round trips each\n";
        std::cout << "  tag.scan -> tag.scan.processed   median " << scan.p50Us << " us   p99 " << scan.p99Us
                  << " us   lost " << scan.lost << "\n";
        std::cout << "  emit -> acknowledgement          median " << ack.p50Us << " us   p99 " << ack.p99Us
                  << " us   lost " << ack.lost << "\n";
        std::cout << "  idle connected client adds       " << (idle.residentKb - before.residentKb) << " kB resident, "
                  << (idle.threads - before.threads) << " threads; of these the connection "
                  << (idle.residentKb - constructed.residentKb) << " kB, " << (idle.threads - constructed.threads)
                  << " threads (process: " << idle.residentKb << " kB, " << idle.threads << " threads)\n";
        // The JSON is put together by hand, which needs no escaping because it holds only fixed
        // keys and numbers.
        if (!json.empty()) {
            std::ofstream out(json);
            out << "{\"samples\":" << samples << ",\"tagScan\":{\"p50Us\":" << scan.p50Us << ",\"p99Us\":" << scan.p99Us
                << ",\"lost\":" << scan.lost << "},\"ack\":{\"p50Us\":" << ack.p50Us << ",\"p99Us\":" << ack.p99Us
                << ",\"lost\":" << ack.lost
                << "},\"idleClient\":{\"residentKb\":" << (idle.residentKb - before.residentKb)
                << ",\"threads\":" << (idle.threads - before.threads)
                << ",\"connectionResidentKb\":" << (idle.residentKb - constructed.residentKb)
                << ",\"connectionThreads\":" << (idle.threads - constructed.threads) << "}}\n";
        }
        // One lost round trip in either part is enough for exit code 1, though the figures are
        // printed and written all the same.
        return scan.lost + ack.lost == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "tarnweld-bench-tna: " << error.what() << "\n";
        return 1;
    }
}
