#include "tarnweld/di-pn532/ReaderInterfaceLibnfc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace PN532 {
namespace ReaderInterface {

namespace {

using Level = Log::LogLevel;

constexpr std::size_t kReceiveBufferSize = 264;

// SELECT by application identifier (ISO 7816-4): class, instruction, P1
// (select by name), P2, then the identifier's length, always 7 here.
const TBytes kSelectHeader = {0x00, 0xA4, 0x04, 0x00, 0x07};

// No padding: 8 becomes "8", so the log shows "0x8".
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

template <std::size_t N>
bool Contains(const std::uint8_t (&values)[N], std::uint8_t value)
{
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

}  // namespace

constexpr char ReaderInterfaceLibnfc::kSeparator;
constexpr const char* ReaderInterfaceLibnfc::kDriverName;
constexpr tcflag_t ReaderInterfaceLibnfc::kSerialFlagMask;

ReaderInterfaceLibnfc::ReaderInterfaceLibnfc(const std::string& connectionString, const TBytes& applicationId)
    : ReaderInterface(connectionString, applicationId)
{
}

ReaderInterfaceLibnfc::~ReaderInterfaceLibnfc()
{
    Stop();
}

std::optional<std::string> ReaderInterfaceLibnfc::ExtractSerialPort(const std::string& connectionString)
{
    // Empty pieces are dropped and those after the second ignored: "pn532_uart:/dev/ttyS0:115200"
    // gives the port "/dev/ttyS0", while "pn532_uart:" has a single piece and gives nothing.
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin <= connectionString.size()) {
        std::size_t end = connectionString.find(kSeparator, begin);
        if (end == std::string::npos) {
            end = connectionString.size();
        }
        if (end > begin) {
            pieces.push_back(connectionString.substr(begin, end - begin));
        }
        // At the last piece end equals the size, so begin passes it and the loop ends.
        begin = end + 1;
    }
    if (pieces.size() < 2 || pieces[0] != kDriverName) {
        return std::nullopt;
    }
    return pieces[1];
}

void ReaderInterfaceLibnfc::Start()
{
    // A second start would overwrite the open handles.
    if (started_) {
        return;
    }
    const auto port = ExtractSerialPort(connectionString_);
    if (!port) {
        Log("Failed to extract serial port from connection string", Level::ERROR);
        RunErrorCallback();
        return;
    }
    // Has to come before nfc_open(), because the reader may not answer while the flag is set.
    if (!ClearSerialFlag(*port)) {
        RunErrorCallback();
        return;
    }
    Log("Starting libnfc", Level::DEBUG);
    Log(std::string("Using libnfc ") + nfc_version(), Level::DEBUG);

    nfc_init(&context_);
    if (context_ == nullptr) {
        RunErrorCallback();
        return;
    }
    device_ = nfc_open(context_, connectionString_.c_str());
    // On failure the context, and perhaps the device, stay open until Stop() releases them.
    if (device_ == nullptr || nfc_initiator_init(device_) < 0) {
        RunErrorCallback();
        return;
    }
    Log("Libnfc started", Level::DEBUG);
    started_ = true;
}

void ReaderInterfaceLibnfc::Stop()
{
    // The device was opened from the context, so it is closed first. Nulling both pointers lets
    // Stop() run again, as it does from the destructor.
    if (device_ != nullptr) {
        nfc_close(device_);
        device_ = nullptr;
    }
    if (context_ != nullptr) {
        nfc_exit(context_);
        context_ = nullptr;
    }
    started_ = false;
}

bool ReaderInterfaceLibnfc::ClearSerialFlag(const std::string& port)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    const int fd = ::open(port.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since logging may change errno.
        const int error = errno;
        Log("Failed to open serial port to clear flag", Level::ERROR);
        Log(port + ": " + std::strerror(error), Level::DEBUG);
        return false;
    }
    termios attributes{};
    if (::tcgetattr(fd, &attributes) != 0) {
        Log("Failed to get serial port parameters", Level::ERROR);
        ::close(fd);
        return false;
    }
    // Clears this one bit and keeps the other control modes as they were read.
    attributes.c_cflag &= ~kSerialFlagMask;
    if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
        Log("Failed to set serial port parameters", Level::ERROR);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

void ReaderInterfaceLibnfc::SearchTargets()
{
    if (!started_) {
        return;
    }
    nfc_target target{};
    const int found = nfc_initiator_select_passive_target(device_, modulation_, nullptr, 0, &target);
    if (found > 0 && target.nm.nmt == NMT_ISO14443A) {
        const std::uint8_t sak = target.nti.nai.btSak;
        Log("Received SAK: 0x" + Hex(sak), Level::DEBUG);
        if (Contains(kMifareSakValues, sak)) {
            HandleMifareCard(target);
        } else if (Contains(kPhoneSakValues, sak)) {
            HandleMobileApplication();
        } else {
            Log("SAK not handled", Level::INFO);
            // libnfc's description holds the UID, personal data: DEBUG only,
            // as every other UID dump.
            char* description = nullptr;
            if (str_nfc_target(&description, &target, true) >= 0 && description != nullptr) {
                Log(description, Level::DEBUG);
            }
            nfc_free(description);
        }
    }
    // A callback may have stopped the reader.
    if (device_ != nullptr && nfc_device_get_last_error(device_) == NFC_EIO) {
        RunErrorCallback();
    }
}

void ReaderInterfaceLibnfc::HandleMifareCard(const nfc_target& target)
{
    // libnfc's target structures are packed: copy the length out rather than
    // bind a reference to a misaligned member (std::min would).
    const std::size_t uidLength = target.nti.nai.szUidLen;
    // The reported length is capped at the array's size, so the copy stays inside it.
    const std::size_t length = std::min(uidLength, sizeof target.nti.nai.abtUid);
    RunMifareCardCallback(TBytes(target.nti.nai.abtUid, target.nti.nai.abtUid + length));
}

void ReaderInterfaceLibnfc::HandleMobileApplication()
{
    const TBytes answer = CommunicateWithTarget();
    // Drops the empty result of a failed exchange, and also a bare F2 01, which has only two
    // bytes.
    if (answer.size() >= kMinimumPhoneAnswerLength) {
        RunMobileApplicationCallback(answer);
    }
}

TBytes ReaderInterfaceLibnfc::CommunicateWithTarget()
{
    TBytes select = kSelectHeader;
    // With the default identifier this sends 00 A4 04 00 07 F0 01 02 03 04 05 06. The header's
    // last byte fixes the length, so the identifier must have 7 bytes.
    select.insert(select.end(), applicationId_.begin(), applicationId_.end());
    const auto first = Transceive(select);
    if (!first) {
        Log("Failed to communicate with target", Level::DEBUG);
        return {};
    }
    if (*first == kPhoneContinuation) {
        const auto second = Transceive(kPhoneContinuation);
        // One continuation at most. If it fails, F2 01 itself is returned, which the caller finds
        // too short to report.
        return second ? *second : *first;
    }
    return *first;
}

std::optional<TBytes> ReaderInterfaceLibnfc::Transceive(const TBytes& command)
{
    std::uint8_t received[kReceiveBufferSize];
    const int got = nfc_initiator_transceive_bytes(device_, command.data(), command.size(), received, sizeof received,
                                                   kExchangeTimeoutMs);
    // Negative results are libnfc errors and zero is an empty answer; both count as no answer.
    if (got < 1) {
        return std::nullopt;
    }
    return TBytes(received, received + got);
}

}  // namespace ReaderInterface
}  // namespace PN532
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
