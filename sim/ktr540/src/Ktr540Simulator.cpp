#include "tarnweld/sim/Ktr540Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Tarnweld {
namespace Simulators {

namespace {

// Ids of the frames sent to the host; the ids of host commands appear in Answer.
constexpr std::uint8_t kStatus = 0x01;
constexpr std::uint8_t kVersion = 0x03;
constexpr std::uint8_t kDiscovered = 0x06;
constexpr std::uint8_t kBootloaderReady = 0xAA;
constexpr std::uint8_t kTimeout = 0xFE;

}  // namespace

Ktr540Simulator::Ktr540Simulator(SOptions options) : options_(std::move(options)) {}

Ktr540Simulator::~Ktr540Simulator()
{
    StopLineRateFlood();
    Kill();
    if (!options_.link.empty()) {
        ::unlink(options_.link.c_str());
    }
}

void Ktr540Simulator::Start()
{
    // Makes Start usable as a restart. The command log and the scripted faults carry over to the
    // new pty.
    Kill();
    char name[128] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    }
    // No echo or line editing on the host's side until the host sets its own mode.
    termios attributes{};
    if (::tcgetattr(slave, &attributes) == 0) {
        ::cfmakeraw(&attributes);
        ::tcsetattr(slave, TCSANOW, &attributes);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ptyName_ = name;
    slave_ = slave;
    if (!options_.link.empty()) {
        // The link is built under a temporary name and then renamed over the old one, so a host
        // that opens the path at that moment finds the old or the new target, not a gap. A
        // leftover temporary would make symlink fail, hence the unlink first.
        const std::string temporary = options_.link + ".new";
        ::unlink(temporary.c_str());
        if (::symlink(ptyName_.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), options_.link.c_str()) != 0) {
            ::close(master);
            ::close(slave);
            throw std::runtime_error("cannot link " + options_.link + " to " + ptyName_);
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Half a frame left from the previous pty would otherwise be joined to the first bytes of
        // the new one.
        pending_.clear();
    }
    // Non-blocking, so that a host that stops reading never wedges a writer
    // (and with it Kill()).
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    discovering_ = false;
    {
        // Another thread may be inside SendRaw or Emit, which read master_ under this lock.
        std::lock_guard<std::mutex> writeGuard(writeMutex_);
        master_ = master;
    }
    // Must be set before the thread exists, or Serve could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this, master] { Serve(master); });
}

void Ktr540Simulator::Kill()
{
    StopThread();
    // The link goes with the pty, as a serial node goes with its adapter: a
    // link left dangling names a pty number that the next pty opened on this
    // machine (another test's module, say) gets, and a host still reopening
    // the link would then talk to that module.
    if (master_ >= 0 && !options_.link.empty()) {
        char target[256] = {};
        const ssize_t length = ::readlink(options_.link.c_str(), target, sizeof target - 1);
        if (length > 0 && ptyName_ == std::string(target, static_cast<std::size_t>(length))) {
            ::unlink(options_.link.c_str());
        }
    }
    std::lock_guard<std::mutex> writeGuard(writeMutex_);
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    discovering_ = false;
}

void Ktr540Simulator::StopThread()
{
    // An idle Serve notices this within its 20 ms poll; a write that is stalled on a full pty can
    // take longer.
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string Ktr540Simulator::PortPath() const
{
    return options_.link.empty() ? ptyName_ : options_.link;
}

std::vector<Ktr540Simulator::SCommand> Ktr540Simulator::Commands() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return commands_;
}

void Ktr540Simulator::ClearCommands()
{
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.clear();
}

bool Ktr540Simulator::WaitForCommands(std::size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so commands that came earlier count too. On time-out
    // the result is that of a last test.
    return received_.wait_for(lock, bound, [&] { return commands_.size() >= count; });
}

bool Ktr540Simulator::WaitForCommand(std::uint8_t id, std::chrono::milliseconds bound, std::size_t skip) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, bound, [&] {
        std::size_t seen = 0;
        for (const auto& command : commands_) {
            // seen advances only for a matching id. With skip 1 and the commands 04, 05, 04, the
            // first 04 is passed over and the last one matches.
            if (command.id == id && seen++ == skip) {
                return true;
            }
        }
        return false;
    });
}

void Ktr540Simulator::ScriptStatuses(std::uint8_t id, const std::vector<std::uint8_t>& statuses)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto& queued = statuses_[id];
    // Appended behind statuses still waiting from an earlier call.
    queued.insert(queued.end(), statuses.begin(), statuses.end());
}

void Ktr540Simulator::ScriptTimeout(std::uint8_t id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted, so two calls make the next two commands with this id time out.
    ++timeouts_[id];
}

void Ktr540Simulator::ScriptLostAnswers(std::uint8_t id, int count)
{
    std::lock_guard<std::mutex> guard(mutex_);
    lostAnswers_[id] += count;
}

void Ktr540Simulator::SetStrayBytes(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(mutex_);
    stray_ = bytes;
}

void Ktr540Simulator::SetAdvertisers(const std::vector<SAdvertiser>& advertisers)
{
    std::lock_guard<std::mutex> guard(mutex_);
    advertisers_ = advertisers;
}

std::uint8_t Ktr540Simulator::RandomByte()
{
    std::lock_guard<std::mutex> guard(mutex_);
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return static_cast<std::uint8_t>(random_ >> 8);
}

void Ktr540Simulator::Flood(std::size_t count)
{
    Bytes batch;
    for (std::size_t index = 0; index < count; ++index) {
        SAdvertiser advertiser{Bytes(6), -50, {0x02, 0x01, 0x06}};
        for (auto& byte : advertiser.address) {
            byte = RandomByte();
        }
        const Bytes frame = DiscoveryFrame(advertiser);
        batch.insert(batch.end(), frame.begin(), frame.end());
        if (batch.size() > 512 || index + 1 == count) {
            SendRaw(batch);
            batch.clear();
        }
    }
}

void Ktr540Simulator::StartLineRateFlood(unsigned baud, std::size_t advertisingBytes)
{
    StopLineRateFlood();
    flooding_ = true;
    floodThread_ = std::thread([this, baud, advertisingBytes] { FloodLoop(baud, advertisingBytes); });
}

void Ktr540Simulator::StopLineRateFlood()
{
    flooding_ = false;
    if (floodThread_.joinable()) {
        floodThread_.join();
    }
}

void Ktr540Simulator::FloodLoop(unsigned baud, std::size_t advertisingBytes)
{
    // Flags, then manufacturer data filling the rest of the advertising data.
    Bytes advertising = {0x02, 0x01, 0x06};
    if (advertisingBytes > advertising.size() + 2) {
        advertising.push_back(static_cast<std::uint8_t>(advertisingBytes - advertising.size() - 1));
        advertising.push_back(0xFF);
    }
    advertising.resize(advertisingBytes, 0x00);
    const double bytesPerSecond = baud / 10.0;
    const std::size_t frameSize = DiscoveryFrame({Bytes(6), -50, advertising}).size();
    double budget = 0;
    auto last = std::chrono::steady_clock::now();
    while (flooding_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        budget += bytesPerSecond * std::chrono::duration<double>(now - last).count();
        last = now;
        if (!discovering_) {
            budget = 0;
            continue;
        }
        // No catching up after a stall: at most a frame beyond one pause's worth.
        budget = std::min(budget, bytesPerSecond * 0.02 + static_cast<double>(frameSize));
        while (budget >= static_cast<double>(frameSize) && flooding_) {
            SAdvertiser advertiser{Bytes(6), static_cast<std::int8_t>(-40 - (RandomByte() % 50)), advertising};
            for (auto& byte : advertiser.address) {
                byte = RandomByte();
            }
            for (std::size_t at = 5; at < advertiser.advertising.size(); ++at) {
                advertiser.advertising[at] = RandomByte();
            }
            SendRaw(DiscoveryFrame(advertiser));
            ++floodSent_;
            budget -= static_cast<double>(frameSize);
        }
    }
}

Ktr540Simulator::Bytes Ktr540Simulator::DiscoveryFrame(const SAdvertiser& advertiser) const
{
    Bytes data = advertiser.address;
    // Pads a short address with zeros or cuts a long one, so the fields after it keep their place.
    data.resize(6);
    // Versions up to 5 have no signal strength byte. It is sent in two's complement: -50 becomes
    // 0xCE.
    if (options_.protocolVersion > 5) {
        data.push_back(static_cast<std::uint8_t>(advertiser.rssi));
    }
    data.insert(data.end(), advertiser.advertising.begin(), advertiser.advertising.end());
    return Frame(kDiscovered, data);
}

void Ktr540Simulator::SendRaw(const Bytes& bytes)
{
    // Held for the whole buffer, so a frame of the serving thread cannot land in the middle. The
    // faults that Emit adds do not apply here.
    std::lock_guard<std::mutex> guard(writeMutex_);
    WriteAll(bytes);
}

void Ktr540Simulator::SendFrame(std::uint8_t id, const Bytes& data)
{
    Emit(Frame(id, data));
}

Ktr540Simulator::Bytes Ktr540Simulator::Frame(std::uint8_t id, const Bytes& data)
{
    Bytes frame;
    frame.reserve(data.size() + 6);
    for (const std::uint8_t byte : {std::uint8_t{0x01}, static_cast<std::uint8_t>(data.size() >> 8),
                                    static_cast<std::uint8_t>(data.size() & 0xFF), id}) {
        frame.push_back(byte);
    }
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = Crc16(frame, 1);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

// Works bit by bit from the top: each byte enters the high half, and a set top bit shifted out
// brings in the polynomial 0x1021. For the single byte 0x01 the value goes from 0x0100 to 0x8000
// in seven shifts, and the eighth gives 0x1021.
std::uint16_t Ktr540Simulator::Crc16(const Bytes& bytes, std::size_t from)
{
    std::uint16_t crc = 0;
    for (std::size_t index = from; index < bytes.size(); ++index) {
        crc ^= static_cast<std::uint16_t>(bytes[index] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

void Ktr540Simulator::Serve(int master)
{
    // Already due, so the first reports follow at once when discovery starts instead of after a
    // full interval.
    auto nextAdvertising = std::chrono::steady_clock::now();
    auto nextIdleByte = std::chrono::steady_clock::now();
    while (running_) {
        if (options_.idleBytes && std::chrono::steady_clock::now() >= nextIdleByte) {
            SendRaw({0x00});
            nextIdleByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        pollfd entry{master, POLLIN, 0};
        // The short time-out bounds how late the loop notices a stop request or a due report while
        // the host is silent.
        const int ready = ::poll(&entry, 1, 20);
        if (ready > 0 && (entry.revents & POLLIN) != 0) {
            std::uint8_t bytes[256];
            const ssize_t got = ::read(master, bytes, sizeof bytes);
            if (got > 0) {
                HandleBytes(bytes, static_cast<std::size_t>(got));
            }
        } else if (ready > 0) {
            // Nobody holds the slave open just now (EIO on the master): wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (discovering_ && std::chrono::steady_clock::now() >= nextAdvertising) {
            std::vector<SAdvertiser> advertisers;
            {
                // Copied, because Emit takes mutex_ itself and would deadlock, and because a slow
                // write must not block the other threads.
                std::lock_guard<std::mutex> guard(mutex_);
                advertisers = advertisers_;
            }
            for (const auto& advertiser : advertisers) {
                Emit(DiscoveryFrame(advertiser));
            }
            // Counted from the end of sending, so a slow host delays later rounds instead of
            // getting several in a burst.
            nextAdvertising = std::chrono::steady_clock::now() + options_.advertisingInterval;
        }
    }
}

void Ktr540Simulator::HandleBytes(const std::uint8_t* bytes, std::size_t count)
{
    // Answers are sent after the lock is released, since Answer takes the same mutex.
    std::vector<SCommand> complete;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // One read may bring part of a frame or several frames; the loop takes out what is
        // complete and leaves the rest for the next call.
        pending_.insert(pending_.end(), bytes, bytes + count);
        for (;;) {
            std::size_t start = 0;
            while (start < pending_.size() && pending_[start] != 0x01) {
                ++start;  // the host's wake-up zeros and anything else between frames
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
            if (pending_.size() < 4) {
                break;
            }
            const std::size_t length = (std::size_t(pending_[1]) << 8) | pending_[2];
            // Such a length is taken as a false start. Only the 0x01 is dropped, so a real start
            // right behind it is still found: in 01 01 00 00 02 the first try reads length 256,
            // the second reads length 0 and id 0x02.
            if (length > 251) {
                pending_.erase(pending_.begin());
                continue;
            }
            if (pending_.size() < 4 + length) {
                break;
            }
            SCommand command{pending_[3], Bytes(pending_.begin() + 4, pending_.begin() + 4 + length)};
            pending_.erase(pending_.begin(), pending_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
            commands_.push_back(command);
            complete.push_back(command);
        }
    }
    // Waiters wake before the answers go out, so a command being logged does not mean its reply
    // was written.
    received_.notify_all();
    for (const auto& command : complete) {
        Answer(command);
    }
}

void Ktr540Simulator::Answer(const SCommand& command)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto lost = lostAnswers_.find(command.id);
        if (lost != lostAnswers_.end() && lost->second > 0) {
            --lost->second;
            lock.unlock();
            Bytes broken = Frame(kStatus, {command.id, 0x00});
            broken.back() ^= 0xFF;
            SendRaw(broken);
            return;
        }
        auto timeout = timeouts_.find(command.id);
        if (timeout != timeouts_.end() && timeout->second > 0) {
            --timeout->second;
            lock.unlock();
            Emit(Frame(kTimeout, {}));
            return;
        }
        auto statuses = statuses_.find(command.id);
        if (statuses != statuses_.end() && !statuses->second.empty()) {
            const std::uint8_t status = statuses->second.front();
            statuses->second.erase(statuses->second.begin());
            lock.unlock();
            Emit(Frame(kStatus, {command.id, status}));
            return;
        }
    }
    switch (command.id) {
    case 0x0F:  // reset
        discovering_ = false;
        Emit(Frame(kBootloaderReady, {options_.bootloaderMajor, options_.bootloaderMinor}));
        return;
    case 0x02:  // version
        Emit(Frame(kVersion, {static_cast<std::uint8_t>(options_.protocolVersion >> 8),
                              static_cast<std::uint8_t>(options_.protocolVersion & 0xFF),
                              static_cast<std::uint8_t>(options_.firmwareVersion >> 8),
                              static_cast<std::uint8_t>(options_.firmwareVersion & 0xFF)}));
        return;
    case 0x04:  // start discovery
        discovering_ = true;
        break;
    case 0x05:  // stop discovery
        discovering_ = false;
        break;
    default:
        break;
    }
    Emit(Frame(kStatus, {command.id, 0x00}));
}

void Ktr540Simulator::Emit(const Bytes& frame)
{
    Bytes stray;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stray = stray_;
    }
    // Held over the broken copy, the stray bytes and both halves, so output from other threads
    // cannot come between them, not even during the pause.
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (badCrcFirst_) {
        Bytes broken = frame;
        // Flipping all bits of the last checksum byte is certain to make it differ.
        broken.back() ^= 0xFF;
        WriteAll(broken);
    }
    WriteAll(stray);
    if (splitFrames_ && frame.size() > 1) {
        // An 8-byte frame goes out as 4 and 4 bytes; with an odd size the second part is one byte
        // longer.
        const auto half = frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2);
        WriteAll(Bytes(frame.begin(), half));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        WriteAll(Bytes(half, frame.end()));
    } else {
        WriteAll(frame);
    }
}

// The caller must hold writeMutex_. Carries on after partial writes and does nothing when the
// master is closed. On giving up, the remaining bytes are dropped without a report.
void Ktr540Simulator::WriteAll(const Bytes& bytes)
{
    std::size_t written = 0;
    int stalls = 0;
    while (master_ >= 0 && written < bytes.size()) {
        const ssize_t result = ::write(master_, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            pollfd entry{master_, POLLOUT, 0};
            if (errno != EAGAIN || ++stalls > 50 || ::poll(&entry, 1, 100) < 0) {
                return;  // the host is gone or has stopped reading for 5 s
            }
            continue;
        }
        // Any progress restarts the count, so a slow host that keeps reading is not given up on.
        stalls = 0;
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace Simulators
}  // namespace Tarnweld
