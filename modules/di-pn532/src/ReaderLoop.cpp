/*
 * Drives a card reader as a small state machine: Run() repeats Step() until alive() gives false or
 * Stop() is called, and Step() starts, searches, pauses or restarts the reader according to
 * state_. TakeRead() moves the state on after a read and tells whether that read is to be
 * reported, while an exception out of a step leads to the Error state. Stop() may come from
 * another thread and cuts a running pause short.
 */
#include "tarnweld/di-pn532/ReaderLoop.h"

#include <algorithm>
#include <exception>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

using Level = Log::LogLevel;

// std::max in Step() takes its arguments by reference, so before C++17 the constant used there
// needs a definition outside the class.
constexpr unsigned ReaderLoop::kStartDelayMs;
constexpr unsigned ReaderLoop::kRepollAfterReadMs;

ReaderLoop::ReaderLoop(const SReaderSettings& settings, const TLog& log) : settings_(settings), log_(log) {}

void ReaderLoop::Run(ReaderInterface::ReaderInterface& reader, const std::function<bool()>& alive)
{
    Pause(kStartDelayMs);
    while (alive() && !stopping_) {
        try {
            Step(reader);
        } catch (const std::exception& error) {
            log_(std::string("Reader thread error: ") + error.what(), Level::ERROR);
            state_ = ReaderLoopState::Error;
        } catch (...) {
            log_("Reader thread error: unknown exception", Level::ERROR);
            state_ = ReaderLoopState::Error;
        }
    }
    try {
        reader.Stop();
    } catch (const std::exception& error) {
        log_(std::string("Reader thread error: ") + error.what(), Level::ERROR);
    } catch (...) {
        log_("Reader thread error: unknown exception", Level::ERROR);
    }
}

void ReaderLoop::Stop()
{
    stopping_ = true;
    wait_.RequestStop();
}

bool ReaderLoop::Pause(unsigned ms)
{
    if (ms == 0) {
        return !stopping_;
    }
    // A stop that came while the loop was busy elsewhere ends the next
    // pause at once (the wait keeps the request until a wait takes it).
    return wait_.Wait(ms) && !stopping_;
}

bool ReaderLoop::TakeRead(const std::vector<std::uint8_t>& uid)
{
    state_ = ReaderLoopState::AfterRead;
    const auto now = std::chrono::steady_clock::now();
    // A read held back leaves lastReport_ alone, so the delay counts from the last reported read:
    // with 300 ms, a card left lying is reported at 0, held back at 150 and reported again at 470.
    if (uid == lastUid_ && now - lastReport_ < std::chrono::milliseconds(settings_.afterSuccessReadDelayMs)) {
        return false;
    }
    lastUid_ = uid;
    lastReport_ = now;
    return true;
}

void ReaderLoop::Step(ReaderInterface::ReaderInterface& reader)
{
    switch (state_.load()) {
    case ReaderLoopState::Start:
        // Set before Start(), so that an Error state set by a callback during the call is not
        // overwritten.
        state_ = ReaderLoopState::Search;
        reader.Start();
        break;
    case ReaderLoopState::Search:
        if (Pause(settings_.selectTargetLoopDelayMs)) {
            reader.SearchTargets();
        }
        break;
    case ReaderLoopState::AfterRead:
        if (Pause(std::max(settings_.selectTargetLoopDelayMs, kRepollAfterReadMs))) {
            state_ = ReaderLoopState::Search;
            reader.SearchTargets();
        }
        break;
    case ReaderLoopState::Error:
        reader.Stop();
        if (Pause(settings_.retryAfterErrorLoopDelayMs)) {
            state_ = ReaderLoopState::Start;
        }
        break;
    default:
        state_ = ReaderLoopState::Start;
        reader.Stop();
        break;
    }
}

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
