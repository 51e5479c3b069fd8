#pragma once

#include <cstdint>
#include <vector>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

// One command for the module or one frame from it.
struct SKTR540Message {
    std::uint8_t id = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t retries = 0;     // answers asking to send it again so far
    std::uint8_t unanswered = 0;  // sends that met their deadline without an answer
};

struct KTR540ScanFilter {
    std::uint8_t type = 0;  // advertising-data type
    std::vector<std::uint8_t> mask;
};

struct KTR540ScanParameters {
    std::uint16_t window = 0;
    std::uint16_t interval = 0;
};

namespace Protocol {

// Commands sent to the module.
enum TCommand : std::uint8_t {
    COMMAND_GET_VERSION = 0x02,
    COMMAND_START_DISCOVERY = 0x04,
    COMMAND_STOP_DISCOVERY = 0x05,
    COMMAND_SET_CHARACTERISTIC_VALUE = 0x07,
    COMMAND_SET_SCAN_PARAMETERS = 0x09,
    COMMAND_SET_SCAN_FILTER = 0x0A,
    COMMAND_CLEAR_SCAN_FILTERS = 0x0B,
    COMMAND_RESET = 0x0F,
    COMMAND_SUBSCRIBE_FOR_NOTIFICATION = 0x15,
    COMMAND_UNSUBSCRIBE_NOTIFICATIONS = 0x16,
    COMMAND_BOOTLOADER_LOAD_CURRENT_APP = 0xA1,
    COMMAND_CHANGE_ROLE_OBSERVER = 0xB0,
    COMMAND_CHANGE_ROLE_BROADCASTER = 0xB1,
    COMMAND_SET_ADVERTISING_CONTENT = 0xB2,
    COMMAND_READ_CHARACTERISTIC_RESPONSE = 0xB4,
    COMMAND_SET_BLUETOOTH_ADDRESS = 0xB6,
    COMMAND_SET_TX_POWER = 0xB7,
    COMMAND_SET_ADVERTISING_INTERVAL = 0xB8,
    COMMAND_SET_MODULE_CONNECTABLE = 0xB9,
};

// Frames received from the module.
enum TResponse : std::uint8_t {
    RESPONSE_STATUS = 0x01,
    RESPONSE_VERSION = 0x03,
    RESPONSE_DEVICE_DISCOVERED = 0x06,
    RESPONSE_MODULE_STARTED = 0x0C,
    RESPONSE_HANDLE = 0x10,
    RESPONSE_READ_CHARACTERISTIC = 0x12,
    RESPONSE_BOOTLOADER_READY = 0xAA,
    RESPONSE_REQUEST_READ_CHARACTERISTIC = 0xB3,
    RESPONSE_REQUEST_WRITE_CHARACTERISTIC = 0xB5,
    RESPONSE_TIMEOUT = 0xFE,
};

enum TResponseStatus : std::uint8_t {
    STATUS_SUCCESS = 0,
    STATUS_INVALID_COMMAND = 2,
};

// Statuses with which the module asks for the command again.
inline bool IsSendAgainStatus(std::uint8_t status)
{
    return status == 3 || status == 4 || status == 5 || status == 8 || status == 11;
}

// A command is sent at most this many times.
constexpr std::uint8_t kMaxSends = 11;

// A command unanswered this many times (each after its deadline) is dropped.
constexpr std::uint8_t kMaxUnansweredSends = 2;

enum TWorkMode : std::uint8_t {
    WORK_MODE_OBSERVER = 0,
    WORK_MODE_BROADCASTER = 1,
    WORK_MODE_NONE = 2,
};

}  // namespace Protocol
}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
