#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnweld/base/StoppableWait.h"
#include "tarnweld/core/LogLevel.h"
#include "tarnweld/di-pn532/ReaderInterface.h"
#include "tarnweld/di-pn532/ReaderSettings.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

enum class ReaderLoopState { Start = 0, Search = 1, AfterRead = 2, Error = 3 };

// The reader thread's loop: starts the reader, searches for targets with the
// configured pauses, and after every failure stops the reader, waits the
// retry delay and starts it again, for ever. The reader's callbacks move the
// state (SetState) from inside Start() and SearchTargets().
//
// Nothing the reader or a callback throws leaves Run(): it is logged and
// handled as a reader error. The pauses end at once on Stop(); a signal does
// not shorten them.
//
// The after-success delay holds back the card that was read, not the reader:
// after a read the loop searches again after the select delay (at least
// kRepollAfterReadMs, so that a card left on the reader is not selected over
// and over without a pause), so another card is read at once; the same card
// is reported again only once the after-success delay has passed since it
// was last reported.
class ReaderLoop {
public:
    using TLog = std::function<void(const std::string&, Log::LogLevel::ELogLevel)>;

    // The time between Run() and the reader's first start.
    static constexpr unsigned kStartDelayMs = 200;
    static constexpr unsigned kRepollAfterReadMs = 100;

    ReaderLoop(const SReaderSettings& settings, const TLog& log);

    // Runs until alive() is false or Stop() was called, then stops the reader.
    void Run(ReaderInterface::ReaderInterface& reader, const std::function<bool()>& alive);
    // Makes Run() return soon, also from the middle of a pause. Any thread.
    void Stop();

    // On the thread that runs Run() (the reader's callbacks).
    void SetState(ReaderLoopState state) { state_ = state; }
    // A read (the read callback): whether to report it; the loop goes to
    // AfterRead either way.
    bool TakeRead(const std::vector<std::uint8_t>& uid);
    ReaderLoopState GetState() const { return state_; }

private:
    void Step(ReaderInterface::ReaderInterface& reader);
    // False when the loop is being stopped.
    bool Pause(unsigned ms);

    const SReaderSettings settings_;
    const TLog log_;
    // Written on the loop's thread only; atomic so that others may look.
    std::atomic<ReaderLoopState> state_{ReaderLoopState::Start};
    std::atomic<bool> stopping_{false};
    Utils::StoppableWait wait_;
    // The last reported read; the loop's thread only.
    std::vector<std::uint8_t> lastUid_;
    std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
