#include "tarnweld/sim/Pn532Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Tarnweld {
namespace Simulators {
namespace PN532 {

namespace {

// The first body byte gives the direction. Handle answers a command that starts with anything else
// with the error frame.
constexpr std::uint8_t kHostToReader = 0xD4;
constexpr std::uint8_t kReaderToHost = 0xD5;

// Unscoped on purpose of use: the codes are compared with raw body bytes and used in arithmetic,
// since an answer carries the command code plus one.
enum ECommand : std::uint8_t {
    Diagnose = 0x00,
    GetFirmwareVersion = 0x02,
    ReadRegister = 0x06,
    WriteRegister = 0x08,
    SetParameters = 0x12,
    SamConfiguration = 0x14,
    PowerDown = 0x16,
    RfConfiguration = 0x32,
    InDataExchange = 0x40,
    InCommunicateThru = 0x42,
    InDeselect = 0x44,
    InListPassiveTarget = 0x4A,
    InRelease = 0x52,
    InSelect = 0x54,
};

// Status byte of InDataExchange when the target did not answer in time.
constexpr std::uint8_t kStatusTimeout = 0x01;
// How long a selection held while nothing is present may still be answered.
constexpr std::chrono::milliseconds kHeldSelectionLifetime{200};

// The ATS of an ISO 14443-4 target (its first byte counts the whole ATS).
const TBytes kAts = {0x05, 0x78, 0x80, 0x70, 0x02};

}  // namespace

// Builds everything the thread needs before starting it. On failure the reason is left in error_,
// serving_ stays false and no thread exists.
Emulator::Emulator(const std::string& linkPath) : linkPath_(linkPath)
{
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        error_ = std::string("openpty failed: ") + std::strerror(errno);
        return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Raw mode matters because frames are binary: the default terminal settings would echo bytes,
    // translate line ends and act on control characters.
    termios attributes{};
    if (::tcgetattr(slave_, &attributes) == 0) {
        ::cfmakeraw(&attributes);
        ::tcsetattr(slave_, TCSANOW, &attributes);
    }
    slavePath_ = name;
    portPath_ = slavePath_;
    if (!linkPath_.empty()) {
        // Replace whatever is there in one step, so the host never sees a gap.
        const std::string temporary = linkPath_ + ".new";
        ::unlink(temporary.c_str());
        // symlink refuses an existing name, while rename replaces one atomically; hence the detour
        // through the temporary name.
        if (::symlink(slavePath_.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), linkPath_.c_str()) != 0) {
            error_ = "cannot link " + linkPath_ + ": " + std::strerror(errno);
            // portPath_ is still the slave path here, so ClosePty leaves whatever is at the link
            // path alone.
            ClosePty();
            return;
        }
        // From here on ClosePty regards the link as one this emulator made.
        portPath_ = linkPath_;
    }
    int wake[2];
    // Non-blocking at both ends: Serve can drain the pipe until it is empty, and Wake does not
    // block when it is full.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe failed: ") + std::strerror(errno);
        ClosePty();
        return;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    serving_ = true;
    thread_ = std::thread([this] { Serve(); });
}

Emulator::~Emulator()
{
    // The order matters: the thread uses the pty and the wake pipe until it has been joined. After
    // Die the join and ClosePty find nothing left to do, but the wake pipe is still closed here.
    stop_ = true;
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    ClosePty();
    if (wakeRead_ >= 0) {
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }
}

void Emulator::ClosePty()
{
    // Only while the pty is still ours: once it is closed, a newer emulator
    // may have the same pty number and the link may be its link.
    if (master_ >= 0 && !linkPath_.empty() && portPath_ == linkPath_) {
        char target[256] = {};
        // readlink does not terminate the text, so the length it returns is used. The link is
        // removed only if it still names this pty; one that a newer emulator has redirected stays.
        const ssize_t length = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (length > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(length))) {
            ::unlink(linkPath_.c_str());
        }
    }
    if (master_ >= 0) {
        ::close(master_);
        // Marks the descriptor as closed, so a second ClosePty, as from the destructor after Die,
        // does nothing.
        master_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

void Emulator::Wake()
{
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        // The result can be ignored: if the pipe is full, unread bytes are already there to wake
        // the thread.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
    }
}

// The other STarget fields keep their defaults, so the card has ATQA 00 04 and every data exchange
// with it ends in the timeout status.
void Emulator::PresentCard(const TBytes& uid, std::uint8_t sak)
{
    STarget target;
    target.uid = uid;
    target.sak = sak;
    PresentTarget(target);
}

void Emulator::PresentTarget(const STarget& target)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        target_ = target;
    }
    // Lets Serve answer a held selection now instead of after its poll timeout of up to 100 ms.
    Wake();
}

void Emulator::RemoveTarget()
{
    std::lock_guard<std::mutex> guard(mutex_);
    target_.reset();
}

void Emulator::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> guard(mutex_);
    silent_ = silent;
    // A selection held before the switch is forgotten in both directions, so "talk" does not bring
    // a late answer to an old command.
    selectPending_ = false;
}

void Emulator::Die()
{
    stop_ = true;
    Wake();
    // A thread cannot join itself, hence the comparison of the ids.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    ClosePty();
    serving_ = false;
}

std::size_t Emulator::CommandCount(std::uint8_t code) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // find rather than operator[], which would add an entry and cannot be used in a const method.
    const auto found = commandCounts_.find(code);
    return found == commandCounts_.end() ? 0 : found->second;
}

std::size_t Emulator::TargetsSelected() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return targetsSelected_;
}

std::vector<std::chrono::steady_clock::time_point> Emulator::SelectionTimes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return selectionTimes_;
}

std::vector<TBytes> Emulator::SelectedUids() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return selectedUids_;
}

void Emulator::SetSelectionObserver(std::function<void(const TBytes& uid)> observer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    selectionObserver_ = std::move(observer);
}

std::vector<TBytes> Emulator::Exchanges() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return exchanges_;
}

std::size_t Emulator::DroppedFrames() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return droppedFrames_;
}

bool Emulator::WaitForSelections(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Tests the total since construction, so it returns at once if enough selections have already
    // happened. On timeout it returns the result of a last test.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return targetsSelected_ >= count; });
}

// The thread's loop: wait for host bytes or a wake-up, handle the complete frames, then see
// whether a held selection can be answered. The decoder lives here because a frame may be spread
// over several reads.
void Emulator::Serve()
{
    FrameDecoder decoder;
    std::uint8_t buffer[512];
    while (!stop_) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // The timeout makes the loop look at stop_ and at a held selection's age even when nothing
        // arrives.
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Several wake-ups may have piled up; one pass of the loop serves them all.
            while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t got = ::read(master_, buffer, sizeof buffer);
                // The master is non-blocking, so this is the usual way out once the host's bytes
                // are used up.
                if (got <= 0) {
                    break;
                }
                bool silent = false;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    silent = silent_;
                }
                // The decoder is fed even while silent, so frames sent in that time are consumed
                // and not answered later.
                const auto frames = decoder.Feed(buffer, static_cast<std::size_t>(got));
                if (!silent) {
                    for (const auto& frame : frames) {
                        Handle(frame);
                    }
                }
            }
            std::lock_guard<std::mutex> guard(mutex_);
            droppedFrames_ = decoder.DroppedFrames();
        }
        // A selection held while nothing was present is answered when a
        // target comes, but only while the driver may still be waiting for
        // it: libnfc gives up after about 300 ms without telling the chip,
        // and a late answer would be read as the reply to its next command.
        TBytes reply;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // With a lifetime of 200 ms, a target presented 150 ms after the command is answered,
            // and one presented after 250 ms is not. Expiry is tested first, so a stale selection
            // cannot slip through to the next check.
            if (selectPending_ && std::chrono::steady_clock::now() - selectPendingSince_ > kHeldSelectionLifetime) {
                selectPending_ = false;
            }
            if (selectPending_ && target_ && !silent_) {
                selectPending_ = false;
                // No ACK goes with this frame, since Handle sent it when the command arrived.
                reply = EncodeFrame(SelectAnswer(*target_));
                lastReply_ = reply;
            }
        }
        if (!reply.empty()) {
            WriteAll(reply);
        }
    }
}

void Emulator::Handle(const SHostFrame& frame)
{
    if (frame.kind == SHostFrame::EKind::Ack) {
        std::lock_guard<std::mutex> guard(mutex_);
        selectPending_ = false;  // the host gave up waiting
        return;
    }
    if (frame.kind == SHostFrame::EKind::Nack) {
        TBytes last;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            last = lastReply_;
        }
        // Empty until the first answer has been built, and then there is nothing to repeat.
        if (!last.empty()) {
            WriteAll(last);
        }
        return;
    }
    // The driver reads the ACK on its own before it waits for the answer, so
    // the two must not arrive in one write.
    WriteAll(EncodeAck());
    if (frame.body[0] != kHostToReader) {
        WriteAll(EncodeErrorFrame());
        return;
    }
    TBytes reply;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A new command replaces one still held, as the chip does; libnfc
        // gives up on a selection without aborting it.
        selectPending_ = false;
        // Counted before the answer is known, so held and unknown commands count too.
        ++commandCounts_[frame.body[1]];
        const auto answer = Answer(frame.body);
        // Nothing means the command is held: Serve sends the answer later or lets it lapse. An
        // empty body, by contrast, asks for the error frame.
        if (!answer) {
            return;
        }
        reply = answer->empty() ? EncodeErrorFrame() : EncodeFrame(*answer);
        lastReply_ = reply;
    }
    // Give the driver a moment to take the ACK before the answer arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteAll(reply);
}

// Called with mutex_ held, as it reads the target and changes the selection and exchange state.
// The body must have at least two bytes, the direction byte and the command code.
std::optional<TBytes> Emulator::Answer(const TBytes& body)
{
    const std::uint8_t command = body[1];
    const TBytes data(body.begin() + 2, body.end());
    // The answer code is the command code plus one: 4A is answered with 4B. The cast is needed
    // because the addition yields an int.
    TBytes answer = {kReaderToHost, static_cast<std::uint8_t>(command + 1)};
    switch (command) {
    case Diagnose:
        // Sends the data back unchanged, as an echo test expects.
        answer.insert(answer.end(), data.begin(), data.end());
        break;
    case GetFirmwareVersion:
        answer.insert(answer.end(), {0x32, 0x01, 0x06, 0x07});  // PN532 1.6
        break;
    // Four data bytes, which are two addresses, give two zero bytes.
    case ReadRegister:
        // Two address bytes per register, one value byte back.
        answer.insert(answer.end(), data.size() / 2, 0x00);
        break;
    case WriteRegister:
    case SetParameters:
    case SamConfiguration:
    case RfConfiguration:
        break;
    case PowerDown:
    case InDeselect:
    case InRelease:
    case InSelect:
        answer.push_back(0x00);
        break;
    case InCommunicateThru:
        answer.push_back(kStatusTimeout);
        break;
    case InListPassiveTarget:
        if (!target_) {
            selectPending_ = true;
            selectPendingSince_ = std::chrono::steady_clock::now();
            return std::nullopt;
        }
        return SelectAnswer(*target_);
    case InDataExchange: {
        // The first data byte is the target number and is left out of the record. An exchange is
        // recorded even when no target is present.
        exchanges_.emplace_back(data.size() > 1 ? data.begin() + 1 : data.end(), data.end());
        // Counts exchanges since the last selection: 0 gets firstAnswer, 1 gets secondAnswer,
        // later ones time out. An exchange without a target uses up an index too, and presenting
        // another target does not reset it; a selection does.
        const std::size_t index = exchangeIndex_++;
        std::optional<TBytes> response;
        if (target_ && index == 0) {
            response = target_->firstAnswer;
        } else if (target_ && index == 1) {
            response = target_->secondAnswer;
        }
        // No response differs from an empty one: the first gives status 01, the second status 00
        // without data.
        if (!response) {
            answer.push_back(kStatusTimeout);
        } else {
            answer.push_back(0x00);
            answer.insert(answer.end(), response->begin(), response->end());
        }
        break;
    }
    default:
        return TBytes{};  // unknown: the error frame
    }
    return answer;
}

TBytes Emulator::SelectAnswer(const STarget& target)
{
    ++targetsSelected_;
    selectionTimes_.push_back(std::chrono::steady_clock::now());
    selectedUids_.push_back(target.uid);
    if (selectionObserver_) {
        selectionObserver_(target.uid);
    }
    exchangeIndex_ = 0;
    changed_.notify_all();
    TBytes answer;
    answer.reserve(8 + target.uid.size() + kAts.size());
    for (const std::uint8_t byte :
         {kReaderToHost, static_cast<std::uint8_t>(InListPassiveTarget + 1), std::uint8_t{0x01}, std::uint8_t{0x01},
          target.atqa[0], target.atqa[1], target.sak, static_cast<std::uint8_t>(target.uid.size())}) {
        answer.push_back(byte);
    }
    answer.insert(answer.end(), target.uid.begin(), target.uid.end());
    if (target.sak & 0x20) {
        answer.insert(answer.end(), kAts.begin(), kAts.end());
    }
    return answer;
}

void Emulator::WriteAll(const TBytes& bytes)
{
    std::size_t written = 0;
    // A write may take just part of the bytes, so it goes on from where the last one ended.
    // Testing stop_ keeps a host that no longer reads from holding up shutdown.
    while (written < bytes.size() && !stop_) {
        const ssize_t done = ::write(master_, bytes.data() + written, bytes.size() - written);
        if (done > 0) {
            written += static_cast<std::size_t>(done);
        } else if (done < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The pty's buffer is full: wait up to 50 ms for room, then look at stop_ again. Other
            // errors drop the rest of the frame.
            pollfd out = {master_, POLLOUT, 0};
            ::poll(&out, 1, 50);
        } else {
            return;
        }
    }
}

std::optional<TBytes> ParseHex(const std::string& text)
{
    TBytes bytes;
    // The first digit of an unfinished byte, or -1 between bytes.
    int high = -1;
    for (const char character : text) {
        // Separators are skipped anywhere, even between the two digits of a byte. Text without
        // digits gives an empty vector, not nothing, so callers that need bytes must check the
        // size.
        if (character == ' ' || character == ':') {
            continue;
        }
        int value = -1;
        if (character >= '0' && character <= '9') {
            value = character - '0';
        } else if (character >= 'a' && character <= 'f') {
            value = character - 'a' + 10;
        } else if (character >= 'A' && character <= 'F') {
            value = character - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = value;
        } else {
            // For "A1", high is 10 and value is 1, which gives 161, or 0xA1.
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string ToHex(const TBytes& bytes)
{
    std::string text;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

}  // namespace PN532
}  // namespace Simulators
}  // namespace Tarnweld
