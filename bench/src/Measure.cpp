/*
 * Drives a path from outside and times it, knowing only its endpoints and ready-made frames. The
 * report measurements first call SynchroniseSubscriber, because events published before the
 * subscription takes effect are lost, and then set their own receive time-out, since that call
 * leaves a short one behind. Throughput uses several sender threads against one counting
 * subscriber, while both latency measurements send one message at a time and wait for its answer.
 * Whatever does not come back in time is counted or left out, and does not stop the run with an
 * error.
 */
#include "Measure.h"

#include "Processes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace Tarnweld::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long silence must last, once all senders are done, before missing events count as dropped.
constexpr auto kQuietEnd = 2s;
// A round trip longer than this counts as lost.
constexpr auto kRoundTripBound = 2s;
// Each device has its own socket, but a hundred sending threads on a small
// machine would mostly measure the scheduler and starve the subscriber: a
// few threads share the devices' sockets round robin.
constexpr std::uint64_t kSenderThreads = 4;

double Microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Discards messages until none arrives for the quiet period; each arrival starts the wait anew.
void Drain(ZmqSocket& subscriber, std::chrono::milliseconds quiet)
{
    subscriber.SetReceiveTimeout(quiet);
    while (subscriber.Discard()) {
    }
}

}  // namespace

// Needs at least one pusher, and a frame at the same index for each.
bool SynchroniseSubscriber(ZmqSocket& subscriber, std::vector<ZmqSocket>& pushers,
                           const std::vector<std::string>& frames)
{
    subscriber.SetReceiveTimeout(200ms);
    const auto deadline = Clock::now() + 15s;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        // Repeated because an early report may pass before the subscription is in place. At 200 ms
        // per try, several reports can be under way when the first event is seen.
        pushers.front().Send(frames.front());
        seen = subscriber.Discard();
    }
    if (!seen) {
        return false;
    }
    // One report on each socket gets every device's connection going before anything is timed.
    for (std::size_t index = 0; index < pushers.size(); ++index) {
        pushers[index].Send(frames[index]);
    }
    // Leftover events would otherwise be counted as results of the measurement that follows.
    Drain(subscriber, 500ms);
    return true;
}

SThroughput MeasureReportThroughput(const ZmqContext& context, const std::vector<std::string>& reportEndpoints,
                                    const std::vector<std::string>& frames, const std::string& systemEndpoint,
                                    std::uint64_t messages, const std::function<double()>& cpuSeconds)
{
    SThroughput result;
    result.devices = static_cast<unsigned>(reportEndpoints.size());
    ZmqSocket subscriber(context, ZMQ_SUB);
    // A high-water mark of 0 means no limit, so the subscriber's own queue drops nothing. ZeroMQ
    // applies it only to later connections, hence before Connect.
    subscriber.Option(ZMQ_RCVHWM, 0).Connect(systemEndpoint);
    std::vector<ZmqSocket> pushers;
    pushers.reserve(reportEndpoints.size());
    for (const auto& endpoint : reportEndpoints) {
        pushers.emplace_back(context, ZMQ_PUSH).Connect(endpoint);
    }
    if (!SynchroniseSubscriber(subscriber, pushers, frames)) {
        // Only the device count is filled in; nothing was measured.
        return result;
    }

    const std::uint64_t devices = reportEndpoints.size();
    // No more threads than devices, so each thread has at least one socket.
    const std::uint64_t threads = std::min<std::uint64_t>(devices, kSenderThreads);
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> sendersDone{0};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (std::uint64_t thread = 0; thread < threads; ++thread) {
        senders.emplace_back([&, thread] {
            // The devices of this thread and what each still has to send.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> mine;
            // Striding by the thread count gives each socket to exactly one thread, as ZeroMQ
            // sockets must not be used by two at once. With 10 devices and 4 threads, thread 1
            // serves 1, 5 and 9.
            for (std::uint64_t device = thread; device < devices; device += threads) {
                // The remainder goes to the first devices, so the shares add up to messages: 10
                // over 3 devices are 4, 3 and 3.
                mine.emplace_back(device, messages / devices + (device < messages % devices ? 1 : 0));
            }
            // Holds all senders back until the clock has started, which keeps thread creation out
            // of the measured time.
            while (!go.load()) {
                std::this_thread::yield();
            }
            std::uint64_t count = 0;
            for (bool more = true; more;) {
                more = false;
                // One message per device and pass, so the load stays spread over the sockets.
                for (auto& [device, left] : mine) {
                    if (left == 0) {
                        continue;
                    }
                    if (!pushers[device].Send(frames[device])) {
                        // A failed send gives up the rest of this device's share, while the
                        // thread's other devices go on.
                        left = 0;
                        continue;
                    }
                    --left;
                    ++count;
                    more = more || left > 0;
                }
            }
            // Added once at the end, so the threads don't contend for the counter while sending.
            sent += count;
            ++sendersDone;
        });
    }

    // Short enough that the loop below regularly checks on the senders even when no event arrives.
    subscriber.SetReceiveTimeout(100ms);
    const double cpuBefore = cpuSeconds ? cpuSeconds() : -1;
    const double ownBefore = OwnCpuSeconds();
    const auto start = Clock::now();
    go = true;
    // The time of the latest event ends the measured span, so the silent wait at the end does not
    // lower the rate.
    auto last = start;
    auto quietSince = start;
    std::uint64_t received = 0;
    while (received < messages) {
        if (subscriber.Discard()) {
            ++received;
            last = Clock::now();
            continue;
        }
        const auto now = Clock::now();
        // While a sender still runs, silence may only mean that it is held up, so the quiet period
        // starts over.
        if (sendersDone.load() < threads) {
            quietSince = now;
        } else if (now - std::max(last, quietSince) > kQuietEnd) {
            break;  // the rest was dropped on the way
        }
    }
    // Joining comes before sent is read, and before the sockets the threads use are destroyed.
    for (auto& sender : senders) {
        sender.join();
    }
    // Covers the sender threads and this receiving loop together.
    result.clientCpuSeconds = OwnCpuSeconds() - ownBefore;
    result.sent = sent.load();
    result.received = received;
    result.seconds = std::chrono::duration<double>(last - start).count();
    if (cpuSeconds) {
        result.serverCpuSeconds = cpuSeconds() - cpuBefore;
    }
    return result;
}

SLatency MeasureReportLatency(const ZmqContext& context, const std::string& reportEndpoint, const std::string& frame,
                              const std::string& systemEndpoint, std::uint64_t samples)
{
    ZmqSocket subscriber(context, ZMQ_SUB);
    subscriber.Connect(systemEndpoint);
    std::vector<ZmqSocket> pushers;
    pushers.emplace_back(context, ZMQ_PUSH).Connect(reportEndpoint);
    if (!SynchroniseSubscriber(subscriber, pushers, {frame})) {
        // Without a working path all samples are reported as lost.
        return Summarise({}, samples);
    }
    // Replaces the 500 ms that draining left on the socket.
    subscriber.SetReceiveTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundTripBound));
    std::vector<double> roundTrips;
    roundTrips.reserve(samples);
    std::uint64_t lost = 0;
    for (std::uint64_t sample = 0; sample < samples; ++sample) {
        const auto start = Clock::now();
        pushers.front().Send(frame);
        if (subscriber.Discard()) {
            roundTrips.push_back(Microseconds(Clock::now() - start));
        } else {
            ++lost;
        }
    }
    return Summarise(std::move(roundTrips), lost);
}

SLatency MeasureRequestLatency(const ZmqContext& context, const std::string& requestEndpoint, const std::string& frame,
                               std::uint64_t samples)
{
    // Opens a connected REQ socket with the bound set, for the start and for each replacement
    // after a missing reply.
    const auto open = [&] {
        auto socket = std::make_unique<ZmqSocket>(context, ZMQ_REQ);
        socket->Connect(requestEndpoint);
        socket->SetReceiveTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundTripBound));
        return socket;
    };
    auto request = open();
    // Warm up: the connection, and whatever the peer allocates once.
    for (int round = 0; round < 10; ++round) {
        // These ten exchanges are not recorded; one that fails costs only a new socket.
        request->Send(frame);
        if (!request->Discard()) {
            request = open();
        }
    }
    std::vector<double> roundTrips;
    roundTrips.reserve(samples);
    std::uint64_t lost = 0;
    for (std::uint64_t sample = 0; sample < samples; ++sample) {
        const auto start = Clock::now();
        request->Send(frame);
        if (request->Discard()) {
            // Only answered requests enter the list, so lost ones affect the count and not the
            // times.
            roundTrips.push_back(Microseconds(Clock::now() - start));
        } else {
            ++lost;
            request = open();  // a REQ socket without its reply refuses to send again
        }
    }
    return Summarise(std::move(roundTrips), lost);
}

}  // namespace Tarnweld::Bench
