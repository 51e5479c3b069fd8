#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/sim/Pn532Frames.h"

namespace Tarnweld {
namespace Simulators {
namespace PN532 {

// What lies on the reader's antenna.
struct STarget {
    TBytes uid;
    std::uint8_t sak = 0x08;
    std::uint8_t atqa[2] = {0x00, 0x04};
    // A phone's answer to the first exchange (the SELECT by application
    // identifier); nothing means it does not answer at all.
    std::optional<TBytes> firstAnswer;
    // Its answer to the exchange after that (the host's F2 01); nothing means
    // no answer.
    std::optional<TBytes> secondAnswer;
};

// A PN532 on the master side of a pseudo-terminal, served by a thread of its
// own. The host (libnfc's pn532_uart driver) opens PortPath(). Every valid
// command frame is acknowledged at once and answered in a frame of its own;
// InListPassiveTarget is held while no target is present and answered as soon
// as one is, or dropped when the host aborts it with an ACK.
//
// All members are safe to call from any thread.
class Emulator {
public:
    // With a link path, a symbolic link there points at the pty, so that a
    // second emulator started after this one died serves the same path.
    explicit Emulator(const std::string& linkPath = "");
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // False when no pty could be had (the reason is in Error()).
    bool IsServing() const { return serving_; }
    const std::string& Error() const { return error_; }
    // The link path when one was given, else the pty's slave path.
    const std::string& PortPath() const { return portPath_; }
    const std::string& SlavePath() const { return slavePath_; }

    void PresentCard(const TBytes& uid, std::uint8_t sak = 0x08);
    void PresentTarget(const STarget& target);
    void RemoveTarget();
    // A silent reader reads and drops everything: no ACK, no answer.
    void SetSilent(bool silent);
    // Closes the pty and removes the link, as a reader that was unplugged.
    void Die();

    // What the host did, for tests.
    std::size_t CommandCount(std::uint8_t code) const;
    std::size_t TargetsSelected() const;
    // When each selection was answered with a target, oldest first.
    std::vector<std::chrono::steady_clock::time_point> SelectionTimes() const;
    // The UID each of those selections answered with, in the same order: the
    // reads the host was given, whatever it made of them.
    std::vector<TBytes> SelectedUids() const;
    // Called with the UID of every selection answered with a target, on the
    // emulator's thread while it holds its lock: it must not call back into
    // the emulator. Set it before the host opens the port.
    void SetSelectionObserver(std::function<void(const TBytes& uid)> observer);
    std::vector<TBytes> Exchanges() const;  // data of every InDataExchange
    std::size_t DroppedFrames() const;
    // Waits until at least count targets were selected.
    bool WaitForSelections(std::size_t count, int timeoutMs) const;

private:
    void Serve();
    void Handle(const SHostFrame& frame);
    // The answer body (D5 ...) to one command, or nothing to hold it.
    std::optional<TBytes> Answer(const TBytes& body);
    TBytes SelectAnswer(const STarget& target);
    void WriteAll(const TBytes& bytes);
    void Wake();
    void ClosePty();

    std::string linkPath_;
    std::string portPath_;
    std::string slavePath_;
    std::string error_;
    std::atomic<bool> serving_{false};

    int master_ = -1;
    // The emulator keeps a slave descriptor open, so the master never reads
    // EIO between two opens of the port by the host.
    int slave_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::optional<STarget> target_;
    bool silent_ = false;
    bool selectPending_ = false;
    std::chrono::steady_clock::time_point selectPendingSince_{};
    TBytes lastReply_;
    std::map<std::uint8_t, std::size_t> commandCounts_;
    std::size_t targetsSelected_ = 0;
    std::vector<std::chrono::steady_clock::time_point> selectionTimes_;
    std::vector<TBytes> selectedUids_;
    std::function<void(const TBytes&)> selectionObserver_;
    std::size_t exchangeIndex_ = 0;  // exchanges since the last selection
    std::vector<TBytes> exchanges_;
    std::size_t droppedFrames_ = 0;
};

// "04A1B2C3" or "04 a1 b2 c3" to bytes; nothing on an odd digit count or a
// character that is not a hexadecimal digit or a space.
std::optional<TBytes> ParseHex(const std::string& text);
std::string ToHex(const TBytes& bytes);

}  // namespace PN532
}  // namespace Simulators
}  // namespace Tarnweld
