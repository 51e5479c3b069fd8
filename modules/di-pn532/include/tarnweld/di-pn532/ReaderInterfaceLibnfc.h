#pragma once

#include <nfc/nfc.h>
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tarnweld/di-pn532/ReaderInterface.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {
namespace ReaderInterface {

// A PN532 on a serial port, driven through libnfc's pn532_uart driver. The
// connection string is libnfc's: "pn532_uart:<serial port>".
//
// Not thread-safe: one thread (the module's reader thread) makes every call.
class ReaderInterfaceLibnfc : public ReaderInterface {
public:
    static constexpr char kSeparator = ':';
    static constexpr const char* kDriverName = "pn532_uart";
    // Hardware flow control (CRTSCTS) in the control modes: a reader that
    // does not drive RTS/CTS never answers while it is set.
    static constexpr tcflag_t kSerialFlagMask = 0x80000000u;

    ReaderInterfaceLibnfc(const std::string& connectionString, const TBytes& applicationId);
    ~ReaderInterfaceLibnfc() override;
    ReaderInterfaceLibnfc(const ReaderInterfaceLibnfc&) = delete;
    ReaderInterfaceLibnfc& operator=(const ReaderInterfaceLibnfc&) = delete;

    void Start() override;
    void Stop() override;
    void SearchTargets() override;

    bool IsStarted() const { return started_; }

    // The serial port of a connection string, or nothing when the string
    // does not name the pn532_uart driver and a port.
    static std::optional<std::string> ExtractSerialPort(const std::string& connectionString);

private:
    bool ClearSerialFlag(const std::string& port);
    void HandleMifareCard(const nfc_target& target);
    void HandleMobileApplication();
    // The phone's answer to the SELECT by application identifier (and to the
    // continuation it may ask for); empty when it did not answer.
    TBytes CommunicateWithTarget();
    // The answer of one exchange, or nothing when the target gave none.
    std::optional<TBytes> Transceive(const TBytes& command);

    nfc_context* context_ = nullptr;
    nfc_device* device_ = nullptr;
    const nfc_modulation modulation_ = {NMT_ISO14443A, NBR_106};
    bool started_ = false;
};

}  // namespace ReaderInterface
}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
