#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/base/StoppableWait.h"
#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/di-pn532/ReaderInterfaceLibnfc.h"
#include "tarnweld/di-pn532/ReaderSettings.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

// The PN532 NFC reader as the device "pn532-device": every identifier read
// (a card's UID or a phone's answer) becomes its state "uid" and is reported
// to the hub. The reader runs on a thread of its own, which restarts it after
// every failure, for ever.
class DIPN532 : public DIBase {
public:
    enum class ReaderLoopState { Start = 0, Search = 1, AfterRead = 2, Error = 3 };

    static constexpr const char* kDeviceId = "pn532-device";
    static constexpr const char* kDeviceType = "pn532_read";
    static constexpr unsigned kDeviceValidity = 0xFFFFFFFFu;

    DIPN532();
    ~DIPN532() override;

    std::string Version() override { return "0.1.0"; }
    void HandleDeviceCommands(const Device& device) override;
    Device GetDevice() const;

protected:
    void Worker() override;

private:
    void ReadConfiguration();
    void LogBinaryData(const std::string& text, const std::vector<std::uint8_t>& bytes);
    void ReaderThread();
    // One pass of the reader loop for the current state.
    void ReaderStep(ReaderInterface::ReaderInterface& reader);
    // Sleeps unless the module is being stopped; false when it is.
    bool Pause(unsigned ms);

    void ReaderInterfaceReadCallback(const std::vector<std::uint8_t>& bytes);
    void ReaderInterfaceErrorCallback();

    mutable std::mutex deviceMutex_;  // guards device_: the reader thread reports, any thread copies
    Device device_;

    // Written by the worker before the reader thread starts, then only read.
    SReaderSettings settings_;

    // Written only on the reader thread; atomic so that others may look.
    std::atomic<ReaderLoopState> loopState_{ReaderLoopState::Start};
    // Created and used by the reader thread only.
    std::shared_ptr<ReaderInterface::ReaderInterfaceLibnfc> reader_;

    std::thread readerThread_;
    // Cuts the reader thread's pauses short when the module stops; a signal
    // does not (a condition variable is not woken by one).
    Utils::StoppableWait readerWait_;
    std::atomic<bool> readerStopping_{false};
};

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
