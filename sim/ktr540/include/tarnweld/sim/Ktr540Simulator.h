#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tarnweld {
namespace Simulators {

// A KTR540 BLE module on the master side of a pseudo-terminal. The host
// opens the slave (or a stable link to it) as its serial port.
//
// Host frames are 01 nH nL id data; module frames 01 nH nL id data crcH crcL
// with CRC-16/XMODEM over length, id and data. The simulator answers reset
// with "boot loader ready", the version request with the protocol and
// firmware versions and every other command with a success status, unless a
// fault is scripted for that command. Once start discovery succeeded it
// reports the configured advertisers periodically.
class Ktr540Simulator {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct SCommand {
        std::uint8_t id;
        Bytes data;
    };

    struct SAdvertiser {
        Bytes address;  // 6 bytes, in the order the module reports them
        std::int8_t rssi;
        Bytes advertising;
    };

    struct SOptions {
        std::string link;  // a symbolic link kept pointing at the current pty; none when empty
        std::uint16_t protocolVersion = 0x0006;
        std::uint16_t firmwareVersion = 0x0A00;
        std::uint8_t bootloaderMajor = 2;
        std::uint8_t bootloaderMinor = 3;
        std::chrono::milliseconds advertisingInterval{500};
        // A zero byte every 100 ms while nothing else is sent (the host drops
        // it), so that a host's 5 s read returns early and it stops quickly.
        bool idleBytes = false;
    };

    explicit Ktr540Simulator(SOptions options);
    ~Ktr540Simulator();
    Ktr540Simulator(const Ktr540Simulator&) = delete;
    Ktr540Simulator& operator=(const Ktr540Simulator&) = delete;

    // Opens a new pty (and points the link at it) and starts serving.
    // Throws std::runtime_error when no pty can be had.
    void Start();
    // The port vanishes: both ends close, the pty node and the link go.
    void Kill();
    bool IsRunning() const { return running_; }

    // The path the host opens: the link when there is one, else the pty.
    std::string PortPath() const;

    // Every command received, in order.
    std::vector<SCommand> Commands() const;
    void ClearCommands();
    // Waits until at least count commands were received.
    bool WaitForCommands(std::size_t count, std::chrono::milliseconds bound) const;
    // Waits until a command with the id was received (after the first skip of them).
    bool WaitForCommand(std::uint8_t id, std::chrono::milliseconds bound, std::size_t skip = 0) const;
    bool IsDiscovering() const { return discovering_; }

    // --- scripted faults and extra output --------------------------------
    // The next answers to command id carry these statuses, one per command
    // received, before the normal answer resumes.
    void ScriptStatuses(std::uint8_t id, const std::vector<std::uint8_t>& statuses);
    // The next command with this id is answered with a time-out frame.
    void ScriptTimeout(std::uint8_t id);
    // The next count answers to commands with this id are lost on the line:
    // each goes out with a broken CRC only.
    void ScriptLostAnswers(std::uint8_t id, int count);
    // Each answer frame is preceded by a copy with a broken CRC.
    void SetBadCrcBeforeFrames(bool on) { badCrcFirst_ = on; }
    // Each answer frame is preceded by these bytes.
    void SetStrayBytes(const Bytes& bytes);
    // Each answer frame goes out in two writes with a pause between.
    void SetSplitFrames(bool on) { splitFrames_ = on; }

    void SetAdvertisers(const std::vector<SAdvertiser>& advertisers);
    // Sends count discovery frames with random addresses at once (only while
    // discovering, like the module).
    void Flood(std::size_t count);
    // From now on, while discovering, discovery frames from random addresses
    // with advertisingBytes of advertising data fill the line at its rate
    // (baud / 10 bytes a second, 8N1), paced every 10 ms; command answers go
    // out between them. Until StopLineRateFlood() or destruction; it outlives
    // Kill() and Start().
    void StartLineRateFlood(unsigned baud = 115200, std::size_t advertisingBytes = 31);
    void StopLineRateFlood();
    // Discovery frames the line-rate flood has written so far.
    std::size_t FloodFramesSent() const { return floodSent_; }
    // A discovery frame in the form of the configured protocol version.
    Bytes DiscoveryFrame(const SAdvertiser& advertiser) const;
    // Raw output, e.g. two frames in one write or a bad length field.
    void SendRaw(const Bytes& bytes);
    void SendFrame(std::uint8_t id, const Bytes& data);

    static Bytes Frame(std::uint8_t id, const Bytes& data);
    static std::uint16_t Crc16(const Bytes& bytes, std::size_t from = 0);

private:
    void Serve(int master);
    void HandleBytes(const std::uint8_t* bytes, std::size_t count);
    void Answer(const SCommand& command);
    void Emit(const Bytes& frame);
    void WriteAll(const Bytes& bytes);
    void StopThread();
    void FloodLoop(unsigned baud, std::size_t advertisingBytes);
    std::uint8_t RandomByte();

    const SOptions options_;
    std::atomic<bool> running_{false};
    std::atomic<bool> discovering_{false};
    std::atomic<bool> badCrcFirst_{false};
    std::atomic<bool> splitFrames_{false};
    std::thread thread_;
    std::thread floodThread_;
    std::atomic<bool> flooding_{false};
    std::atomic<std::size_t> floodSent_{0};
    int master_ = -1;  // owned by the serving thread while it runs
    int slave_ = -1;   // kept open so the master never reads EIO while the host reopens
    std::string ptyName_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable received_;
    std::vector<SCommand> commands_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> statuses_;
    std::map<std::uint8_t, int> timeouts_;
    std::map<std::uint8_t, int> lostAnswers_;
    Bytes stray_;
    std::vector<SAdvertiser> advertisers_;
    Bytes pending_;  // host bytes not yet a whole frame

    std::mutex writeMutex_;  // one frame at a time on the master
    std::uint32_t random_ = 0x2545F491u;
};

}  // namespace Simulators
}  // namespace Tarnweld
