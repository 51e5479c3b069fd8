/*
 * Encodes each module operation as a command id and a few data bytes and passes both to the stored
 * callback. Every operation goes through SendCommand, so the text form of the id and the check for
 * a missing callback exist once. The callback has to be set before other threads use the
 * connector, since it is read without a lock; the mutex only keeps buzzer patterns apart.
 */
#include "tarnweld/app-securebeacon/KTR540Connector.h"

#include <chrono>
#include <thread>
#include <utility>

namespace Tarnweld {
namespace Applications {
namespace SecureBeacon {

namespace {

// Unscoped on purpose of use: the enumerators convert implicitly to the std::uint8_t id that
// SendCommand takes.
enum ECommand : std::uint8_t {
    kEnableGpio = 32,
    kGpioDirection = 33,
    kGpioLevel = 34,
    kRoleBroadcaster = 177,
    kAdvertisingData = 178,
    kBtAddress = 182,
    kTxPower = 183,
    kAdvertisingInterval = 184,
    kConnectable = 185,
};

constexpr std::uint8_t kGpioOutput = 2;
constexpr std::uint8_t kLevelLow = 0;
constexpr std::uint8_t kLevelHigh = 1;

}  // namespace

void KTR540Connector::SetSendDeviceCommandCallback(TSendCallback callback)
{
    send_ = std::move(callback);
}

void KTR540Connector::SendCommand(std::uint8_t id, const std::vector<std::uint8_t>& value)
{
    // Calling an empty std::function would throw std::bad_function_call, so the command is dropped
    // instead.
    if (send_) {
        send_(std::to_string(id), value);
    }
}

void KTR540Connector::SetRoleToBroadcaster()
{
    SendCommand(kRoleBroadcaster, {});
}

void KTR540Connector::SetAdvertisingData(const std::vector<std::uint8_t>& data)
{
    SendCommand(kAdvertisingData, data);
}

void KTR540Connector::SetBtAddress(const std::vector<std::uint8_t>& address)
{
    SendCommand(kBtAddress, address);
}

void KTR540Connector::SetTxPower(std::uint8_t index)
{
    SendCommand(kTxPower, {index});
}

void KTR540Connector::SetAdvertisingInterval(std::uint16_t intervalMs)
{
    // 600 is 0x0258 and goes out as the bytes 0x02, 0x58.
    SendCommand(kAdvertisingInterval,
                {static_cast<std::uint8_t>(intervalMs >> 8), static_cast<std::uint8_t>(intervalMs & 0xFF)});
}

void KTR540Connector::SetModuleConnectable(bool connectable)
{
    SendCommand(kConnectable, {static_cast<std::uint8_t>(connectable ? 1 : 0)});
}

void KTR540Connector::EnableGPIO()
{
    SendCommand(kEnableGpio, {1});
}

void KTR540Connector::SetGPIOAsOutput()
{
    SendCommand(kGpioDirection, {kBuzzerPin, kGpioOutput});
}

void KTR540Connector::EnableBuzzer()
{
    SendCommand(kGpioLevel, {kBuzzerPin, kLevelLow});
}

void KTR540Connector::DisableBuzzer()
{
    SendCommand(kGpioLevel, {kBuzzerPin, kLevelHigh});
}

// The pin is left high, so the buzzer is silent once this returns.
void KTR540Connector::InitializeBuzzer()
{
    EnableGPIO();
    SetGPIOAsOutput();
    DisableBuzzer();
}

void KTR540Connector::SendBuzzerControl(const std::vector<std::uint16_t>& durationsMs)
{
    // Held until the join below, so a second caller waits for the whole running pattern.
    std::lock_guard<std::mutex> guard(buzzerMutex_);
    std::thread player([this, durationsMs] {
        for (const std::uint16_t duration : durationsMs) {
            EnableBuzzer();
            if (duration > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(duration));
                DisableBuzzer();
                // The rest also follows the last tone: {30, 0, 10} takes at least 80 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(duration));
            } else {
                DisableBuzzer();
            }
        }
    });
    // Destroying a std::thread that is still joinable ends the process.
    player.join();
}

}  // namespace SecureBeacon
}  // namespace Applications
}  // namespace Tarnweld
