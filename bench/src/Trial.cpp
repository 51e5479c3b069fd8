/*
 * Offers reports to a path at a fixed rate, matches the events that come back, and searches for
 * the highest rate the path keeps up with. In RunPaced the sender threads write each send time
 * into a shared table while the calling thread receives events and reads the times back; atomics
 * carry the totals and the end of sending between them. FindSustainedRate uses it for short probes
 * and then for longer verifying runs. Synchronise belongs before the first run, since reports sent
 * while connections are still being set up may count as lost.
 */
#include "Trial.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace Tarnweld::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two sender threads pace every device's reports: enough to keep a path
// busy on a small machine without starving the path and the subscriber.
constexpr std::size_t kSenderThreads = 2;
// The senders must offer at least this share of the asked rate.
constexpr double kOfferKept = 0.97;
// How long events may still come after the last report before the rest
// counts as lost.
constexpr auto kLateBound = 2s;

std::int64_t Nanoseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

void Drain(IReportClients& clients, std::chrono::milliseconds quiet)
{
    while (clients.Receive(quiet)) {
    }
}

// The backlog a path may leave at the end of a run and still keep up:
// scheduling noise on a shared machine, not a queue that grows.
std::chrono::milliseconds TailBound(std::chrono::milliseconds duration)
{
    // A 1 s probe may trail by 50 + 20 = 70 ms, a 10 s verification by 50 + 200 = 250 ms.
    return 50ms + duration / 50;
}

}  // namespace

bool Synchronise(IReportClients& clients)
{
    const auto deadline = Clock::now() + 15s;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        clients.Send(0);
        seen = static_cast<bool>(clients.Receive(200ms));
    }
    if (!seen) {
        return false;
    }
    for (std::size_t device = 0; device < clients.Devices(); ++device) {
        clients.Send(device);
    }
    // Leftover events would be taken for the first ones of the next run and shift its matching of
    // events to reports.
    Drain(clients, 500ms);
    return true;
}

SPacedRun RunPaced(IReportClients& clients, double rate, std::chrono::milliseconds duration, const CpuReader& serverCpu)
{
    SPacedRun run;
    const std::size_t devices = clients.Devices();
    run.devices = static_cast<unsigned>(devices);
    run.offeredPerSecond = rate;
    run.seconds = std::chrono::duration<double>(duration).count();
    const double seconds = run.seconds;
    // Send times, device by device, so that the k-th event of a device is
    // matched with its k-th report.
    const std::size_t perDevice =
        static_cast<std::size_t>(std::ceil(rate * seconds / static_cast<double>(devices))) + 2;
    // At 2000/s for 1 s over 3 devices, each device gets ceil(666.7) + 2 = 669 slots. Times count
    // from start, and 0 marks a slot not yet written.
    auto sendTimes = std::make_unique<std::atomic<std::int64_t>[]>(devices * perDevice);
    for (std::size_t slot = 0; slot < devices * perDevice; ++slot) {
        sendTimes[slot].store(0, std::memory_order_relaxed);
    }
    const std::size_t threads = std::min(devices, kSenderThreads);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::size_t> sendersDone{0};
    std::atomic<std::int64_t> lastSend{0};
    const auto start = Clock::now() + 20ms;
    const auto end = start + duration;
    std::vector<std::thread> senders;
    for (std::size_t thread = 0; thread < threads; ++thread) {
        senders.emplace_back([&, thread] {
            std::vector<std::size_t> mine;
            // The stride gives each device to exactly one sender, as IReportClients::Send
            // requires: 5 devices split into 0, 2, 4 and 1, 3.
            for (std::size_t device = thread; device < devices; device += threads) {
                mine.push_back(device);
            }
            std::vector<std::size_t> counts(mine.size(), 0);
            const double share = rate * static_cast<double>(mine.size()) / static_cast<double>(devices);
            const auto planned = static_cast<std::uint64_t>(share * seconds);
            std::uint64_t offered = 0;
            std::uint64_t done = 0;
            std::this_thread::sleep_until(start);
            for (;;) {
                const auto now = Clock::now();
                if (now >= end || offered >= planned) {
                    break;
                }
                // The reports due by now, capped at the plan. With a share of 1000/s, 2.5 ms after
                // the start, this is 2 + 1 = 3; a sender that has fallen behind catches up in a
                // burst.
                const auto due = std::min<std::uint64_t>(
                    planned,
                    static_cast<std::uint64_t>(share * std::chrono::duration<double>(now - start).count()) + 1);
                while (offered < due && Clock::now() < end) {
                    const std::size_t index = offered % mine.size();
                    const std::size_t device = mine[index];
                    ++offered;
                    if (counts[index] < perDevice) {
                        // Stored before the send, so that the event cannot come back to an empty
                        // slot. A refused report does not advance counts, so the next attempt
                        // overwrites its time and slot k stays with the k-th report taken.
                        sendTimes[device * perDevice + counts[index]].store(Nanoseconds(Clock::now() - start),
                                                                            std::memory_order_release);
                    }
                    if (clients.Send(device)) {
                        ++counts[index];
                        ++done;
                    }
                }
                const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(offered) / share));
                // When the sender is late the pause is negative and it goes on at once.
                const auto pause = std::min<Clock::duration>(next - Clock::now(), 1ms);
                if (pause > Clock::duration::zero()) {
                    std::this_thread::sleep_for(pause);
                }
            }
            // Added before sendersDone is raised, so that the receiver reads the final total once
            // it sees all senders done.
            sent += done;
            std::int64_t mark = Nanoseconds(Clock::now() - start);
            std::int64_t previous = lastSend.load();
            // Keeps the latest finish of all senders: a failed exchange reloads previous before
            // the next comparison.
            while (mark > previous && !lastSend.compare_exchange_weak(previous, mark)) {
            }
            ++sendersDone;
        });
    }

    const double cpuBefore = serverCpu ? serverCpu() : -1;
    std::vector<std::uint64_t> received(devices, 0);
    std::vector<double> latencies;
    latencies.reserve(std::min<std::size_t>(devices * perDevice, 4000000));
    std::uint64_t total = 0;
    std::uint64_t unmatched = 0;
    std::int64_t lastEvent = 0;
    for (;;) {
        const auto device = clients.Receive(20ms);
        const auto now = Clock::now();
        if (device && *device < devices) {
            // Position alone links an event to its report, which relies on a device's events
            // arriving in the order of its reports.
            const std::uint64_t index = received[*device]++;
            ++total;
            lastEvent = Nanoseconds(now - start);
            const std::int64_t sentAt =
                index < perDevice ? sendTimes[*device * perDevice + index].load(std::memory_order_acquire) : 0;
            if (sentAt > 0 && lastEvent >= sentAt) {
                latencies.push_back(static_cast<double>(lastEvent - sentAt) / 1000.0);
            } else {
                ++unmatched;
            }
            continue;
        }
        // Reached when Receive brought no event of a known device. A 1 s run then ends if all sent
        // reports are back, or once more than 3.02 s have passed since the start.
        if (sendersDone.load() == threads) {
            if (total >= sent.load() || now - start > duration + kLateBound + 20ms) {
                break;
            }
        }
    }
    for (auto& sender : senders) {
        sender.join();
    }
    if (serverCpu) {
        run.serverCpuSeconds = serverCpu() - cpuBefore;
    }
    run.sent = sent.load();
    run.received = total;
    run.sentPerSecond = static_cast<double>(run.sent) / seconds;
    // Clamped at 0 because the last event can arrive before its sender notes that it has finished.
    run.tailMs = std::max<double>(0, static_cast<double>(lastEvent - lastSend.load()) / 1e6);
    run.latency = Summarise(std::move(latencies), run.Lost() + unmatched);
    // Lost() is 0 also when more events than reports came, so equality is tested as well. For
    // 2000/s asked, the senders must reach 1940/s.
    run.sustained = run.Lost() == 0 && run.received == run.sent && run.sentPerSecond >= kOfferKept * rate &&
                    run.tailMs <= static_cast<double>(TailBound(duration).count());
    // Whatever still comes belongs to this run, not to the next.
    Drain(clients, 200ms);
    return run;
}

SSustained FindSustainedRate(IReportClients& clients, const SRampPlan& plan, const CpuReader& serverCpu)
{
    SSustained result;
    result.devices = static_cast<unsigned>(clients.Devices());
    const auto probe = [&](double rate) {
        const auto run = RunPaced(clients, rate, plan.probe);
        ++result.trials;
        result.lostInSearch += run.Lost();
        std::cerr << "    " << static_cast<long long>(rate) << "/s " << (run.sustained ? "kept" : "not kept")
                  << " (lost " << run.Lost() << ", offered " << static_cast<long long>(run.sentPerSecond) << "/s, tail "
                  << static_cast<long long>(run.tailMs) << " ms)" << std::endl;
        return run.sustained;
    };
    double good = 0;
    double bad = 0;
    double rate = plan.startRate;
    // With the default plan, a path that keeps every rate is probed from 2000/s up to 512000/s, as
    // 1024000 exceeds maxRate. bad then stays 0 and no bisection follows.
    for (unsigned step = 0; step < plan.maxDoublings && rate <= plan.maxRate; ++step, rate *= 2) {
        if (!probe(rate)) {
            bad = rate;
            break;
        }
        good = rate;
    }
    if (good == 0) {
        rate = plan.startRate;
        for (unsigned step = 0; step < plan.maxHalvings; ++step) {
            // bad follows each failure down, so the bisection gets a narrow range: failures at
            // 2000 and 1000 and a pass at 500 leave 500 to 1000.
            rate /= 2;
            if (probe(rate)) {
                good = rate;
                break;
            }
            bad = rate;
        }
    }
    if (good > 0 && bad > 0) {
        for (unsigned step = 0; step < plan.bisections; ++step) {
            // Each step halves the gap: from 8000 good and 16000 bad, a pass at 12000 and a
            // failure at 14000 lead to a probe at 13000.
            const double middle = (good + bad) / 2;
            if (probe(middle)) {
                good = middle;
            } else {
                bad = middle;
            }
        }
    }
    // A good of 0 skips the verification and leaves the rate at 0. Otherwise a failure at 10000/s
    // is followed by 7000/s, then 4900/s; if no attempt is kept, the rate also stays 0.
    double candidate = good;
    for (unsigned attempt = 0; candidate > 0 && attempt < plan.verifyAttempts; ++attempt, candidate *= 0.7) {
        result.verified = RunPaced(clients, candidate, plan.verify, serverCpu);
        ++result.trials;
        result.lostInSearch += result.verified.Lost();
        std::cerr << "    verify " << static_cast<long long>(candidate) << "/s for " << result.verified.seconds
                  << " s: " << (result.verified.sustained ? "kept" : "not kept") << " (lost " << result.verified.Lost()
                  << ")" << std::endl;
        if (result.verified.sustained) {
            result.rate = candidate;
            break;
        }
    }
    return result;
}

}  // namespace Tarnweld::Bench
