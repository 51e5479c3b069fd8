#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/core/DIBase.h"
#include "tarnweld/core/Device.h"
#include "tarnweld/di-pn532/ReaderInterfaceLibnfc.h"
#include "tarnweld/di-pn532/ReaderLoop.h"
#include "tarnweld/di-pn532/ReaderSettings.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {

// The PN532 NFC reader as the device "pn532-device": every identifier read
// (a card's UID or a phone's answer) becomes its state "uid" and is reported
// to the hub. The reader runs on a thread of its own, which restarts it after
// every failure, for ever.
//
// An application learns of a report by an event that names the device only,
// and fetches the device afterwards: two reads close together would show it
// only the second. So the device also carries its recent reads, the state
// "reads": a text of up to kRecentReads entries, oldest first, separated by
// ';', each "<n>:<seconds>:<identifier in upper-case hex>", where n counts the
// reads of this module from 1. An application that remembers the last n it
// took takes every later one, however late it fetches.
class DIPN532 : public DIBase {
public:
    using ReaderLoopState = PN532::ReaderLoopState;

    static constexpr const char* kDeviceId = "pn532-device";
    static constexpr const char* kDeviceType = "pn532_read";
    static constexpr unsigned kDeviceValidity = 0xFFFFFFFFu;
    static constexpr std::size_t kRecentReads = 16;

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

    void ReaderInterfaceReadCallback(const std::vector<std::uint8_t>& bytes);
    void ReaderInterfaceErrorCallback();

    mutable std::mutex deviceMutex_;  // guards device_: the reader thread reports, any thread copies
    Device device_;
    std::uint64_t reads_ = 0;              // guarded by deviceMutex_
    std::deque<std::string> recentReads_;  // guarded by deviceMutex_

    // Written by the worker before the reader thread starts, then only read.
    SReaderSettings settings_;

    // The loop state and the pauses; made by the worker before the reader
    // thread starts, which alone moves the state.
    std::unique_ptr<ReaderLoop> readerLoop_;
    // Created and used by the reader thread only.
    std::shared_ptr<ReaderInterface::ReaderInterfaceLibnfc> reader_;
    std::thread readerThread_;
};

}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
