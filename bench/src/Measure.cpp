#include "Measure.h"

#include <chrono>
#include <memory>
#include <utility>

namespace Tarnweld::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRoundTripBound = 2s;

double Microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void Drain(ZmqSocket& subscriber, std::chrono::milliseconds quiet)
{
    subscriber.SetReceiveTimeout(quiet);
    while (subscriber.Discard()) {
    }
}

}  // namespace

bool SynchroniseSubscriber(ZmqSocket& subscriber, std::vector<ZmqSocket>& pushers,
                           const std::vector<std::string>& frames)
{
    subscriber.SetReceiveTimeout(200ms);
    const auto deadline = Clock::now() + 15s;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        pushers.front().Send(frames.front());
        seen = subscriber.Discard();
    }
    if (!seen) {
        return false;
    }
    for (std::size_t index = 0; index < pushers.size(); ++index) {
        pushers[index].Send(frames[index]);
    }
    Drain(subscriber, 500ms);
    return true;
}

SLatency MeasureRequestLatency(const ZmqContext& context, const std::string& requestEndpoint, const std::string& frame,
                               std::uint64_t samples)
{
    const auto open = [&] {
        auto socket = std::make_unique<ZmqSocket>(context, ZMQ_REQ);
        socket->Connect(requestEndpoint);
        socket->SetReceiveTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundTripBound));
        return socket;
    };
    auto request = open();
    // Warm up: the connection, and whatever the peer allocates once.
    for (int round = 0; round < 10; ++round) {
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
            roundTrips.push_back(Microseconds(Clock::now() - start));
        } else {
            ++lost;
            request = open();  // a REQ socket without its reply refuses to send again
        }
    }
    return Summarise(std::move(roundTrips), lost);
}

}  // namespace Tarnweld::Bench
