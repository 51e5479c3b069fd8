// Observer and broadcaster set-up of the module from the configuration.

#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/ktr540/KTR540.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace KTR540 {

namespace {

using Log::LogLevel;

constexpr const char* kSource = "KTR540";
constexpr std::size_t kMaxAdvertisingContent = 59;

// Hexadecimal text, one or more digits and nothing else.
bool ParseHex(const rapidjson::Value& value, unsigned long& result)
{
    // An empty string has to fail here: the character check below finds nothing wrong in it, and
    // std::stoul would throw std::invalid_argument.
    if (!value.IsString() || value.GetStringLength() == 0) {
        return false;
    }
    const std::string text = value.GetString();
    // Eight digits are at most FFFFFFFF, which fits unsigned long even where that has 32 bits, so
    // std::stoul cannot throw out_of_range. The character check also turns away what std::stoul
    // would accept, such as a sign, leading blanks or a 0x prefix.
    if (text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    result = std::stoul(text, nullptr, 16);
    return true;
}

// Looks up a member the configuration must have. A non-object counts as lacking it, since
// RapidJSON allows HasMember on objects only. The exception ends in the catch block of the calling
// set-up method, which leaves the module without a work mode.
const rapidjson::Value& Member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name)) {
        throw Exception(kSource, std::string("missing '") + name + "'");
    }
    return object[name];
}

// Lenient counterpart of Member: a missing or non-integer value becomes 0 instead of an exception.
// The caller must have checked that object is a JSON object. Larger numbers are cut to their low
// 16 bits, so 70000 (0x11170) gives 4464 (0x1170).
std::uint16_t Low16(const rapidjson::Value& object, const char* name)
{
    if (!object.HasMember(name) || !object[name].IsInt64()) {
        return 0;
    }
    return static_cast<std::uint16_t>(object[name].GetInt64() & 0xFFFF);
}

}  // namespace

// Sends role, scan parameters, filters and start of discovery in that order. An entry without
// "scan" goes straight to discovery. An exception stops the sequence but takes back nothing: a
// scan without filters still leaves the role change and the scan parameters queued, while the mode
// becomes WORK_MODE_NONE.
void KTR540::SetupModuleAsObserver()
{
    Log("Setting device role to:\tobserver", LogLevel::INFO);
    try {
        SendCommandChangeRoleObserver();
        const rapidjson::Value& observer = configuration_.GetEntry("observer");
        if (observer.IsObject() && observer.HasMember("scan")) {
            const rapidjson::Value& scan = observer["scan"];
            SetupScanParameters(Member(scan, "parameters"));
            SetupScanFilters(Member(scan, "filters"));
            if (scan.HasMember("rssi_min")) {
                if (!scan["rssi_min"].IsInt64()) {
                    throw Exception(kSource, "'rssi_min' is not an integer");
                }
                // The low byte is read as a signed number: -70 has 0xBA as its lowest byte and
                // comes back as -70. Values outside -128 to 127 wrap, so 200 becomes -56.
                minimumRssi_ = static_cast<std::int8_t>(scan["rssi_min"].GetInt64() & 0xFF);
                Log("Setting min RSSI for discovery: " + std::to_string(minimumRssi_), LogLevel::INFO);
            }
        }
        SendCommandStartDiscovery();
        workMode_ = Protocol::WORK_MODE_OBSERVER;
        Log("Starting discovery", LogLevel::INFO);
    } catch (const std::exception&) {
        workMode_ = Protocol::WORK_MODE_NONE;
        Log("Failed to config KTR540 module as observer.", LogLevel::ERROR);
    }
}

void KTR540::SetupScanParameters(const rapidjson::Value& parameters)
{
    // Window 15 and interval 20 apply only when parameters is not an object. Within an object,
    // Low16 turns a missing or non-integer member into 0, so {} sends 0 and 0.
    KTR540ScanParameters values{15, 20};
    if (parameters.IsObject()) {
        values.window = Low16(parameters, "window_ms");
        values.interval = Low16(parameters, "interval_ms");
    }
    SendCommandSetScanParameters(values);
    Log("Setting scan parameters.", LogLevel::INFO);
}

// Turns one inner array into one scan filter command. Lists go out as they are read, so an
// unreadable list drops itself and those after it, while earlier ones have already been sent.
// Discovery still starts, because bad filters make this method return instead of throw.
void KTR540::SetupScanFilters(const rapidjson::Value& filters)
{
    if (!filters.IsArray()) {
        return;
    }
    for (const auto& element : filters.GetArray()) {
        if (!element.IsArray()) {
            continue;
        }
        std::vector<KTR540ScanFilter> list;
        bool readable = true;
        for (const auto& item : element.GetArray()) {
            if (!item.IsObject()) {
                continue;
            }
            KTR540ScanFilter filter;
            unsigned long value = 0;
            if (!item.HasMember("ad_type") || !ParseHex(item["ad_type"], value) || !item.HasMember("mask") ||
                !item["mask"].IsArray()) {
                readable = false;
                break;
            }
            // The cast keeps the low byte, so "1FF" gives type FF.
            filter.type = static_cast<std::uint8_t>(value);
            for (const auto& mask : item["mask"].GetArray()) {
                if (!ParseHex(mask, value)) {
                    readable = false;
                    break;
                }
                filter.mask.push_back(static_cast<std::uint8_t>(value & 0xFF));
            }
            if (!readable) {
                break;
            }
            list.push_back(filter);
        }
        if (!readable) {
            Log("Scan filters not found in config.", LogLevel::WARN);
            return;
        }
        // Reached for [[]] and for a list holding nothing but non-objects. Only this list is
        // passed over; the next one is still read.
        if (list.empty()) {
            Log("Unable to set scan filters. Empty vector passed.", LogLevel::WARN);
            continue;
        }
        SendCommandSetScanFilter(list);
        Log("Setting scan filters.", LogLevel::INFO);
    }
}

// Sends address, power, interval, content, connectable flag and role change in that order, as far
// as the configuration has them. The role change comes last and only with autostart true, so the
// settings go out before it. Wrong types are logged and mostly replaced by a default, but a
// missing member of "advertising" throws.
void KTR540::SetupModuleAsBroadcaster()
{
    Log("Setting device role to:\tbroadcaster", LogLevel::INFO);
    try {
        const rapidjson::Value& broadcaster = configuration_.GetEntry("broadcaster");
        if (broadcaster.IsObject() && broadcaster.HasMember("bt_addr")) {
            const rapidjson::Value& text = broadcaster["bt_addr"];
            Bytes address;
            if (text.IsString()) {
                const std::string value = text.GetString();
                std::vector<std::string> parts;
                std::size_t start = 0;
                // Splits at the colons and keeps empty parts, which ParseHex rejects. Six parts of
                // one or two digits are needed: "A:b:0C:1:2:3" is accepted and gives 0A 0B 0C 01
                // 02 03.
                for (;;) {
                    const auto colon = value.find(':', start);
                    parts.push_back(
                        value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                    if (colon == std::string::npos) {
                        break;
                    }
                    start = colon + 1;
                }
                bool valid = parts.size() == 6;
                for (const auto& part : parts) {
                    // StringRef makes the value point at the characters of part without copying
                    // them, so the string must outlive partValue; parts keeps it alive through the
                    // loop.
                    rapidjson::Value partValue(rapidjson::StringRef(part.c_str(), part.size()));
                    unsigned long byte = 0;
                    if (!valid || part.size() > 2 || !ParseHex(partValue, byte)) {
                        valid = false;
                        break;
                    }
                    address.push_back(static_cast<std::uint8_t>(byte));
                }
                if (!valid) {
                    address.clear();
                    Log("Bluetooth address wrong format. Should be: \"XX:XX:XX:XX:XX:XX\". Setting default Bluetooth "
                        "address.",
                        LogLevel::ERROR);
                }
            } else {
                Log("Wrong type of Bluetooth address. Must be string. Setting default Bluetooth address.",
                    LogLevel::ERROR);
            }
            SendComandSetBluetoothAddress(address);
        }
        if (broadcaster.IsObject() && broadcaster.HasMember("advertising")) {
            const rapidjson::Value& advertising = broadcaster["advertising"];
            // The three members are looked up before the first of these commands goes out, so a
            // missing one queues no part of the advertising set-up. The address command above may
            // already have been sent.
            const rapidjson::Value& power = Member(advertising, "tx_power");
            const rapidjson::Value& interval = Member(advertising, "interval_ms");
            const rapidjson::Value& frame = Member(advertising, "frame");
            std::uint8_t txPower = 1;
            if (!power.IsInt64()) {
                Log("Wrong type of TX Power. Must be integer. Defaulting to 1", LogLevel::ERROR);
            } else if (power.GetInt64() < 0 || power.GetInt64() >= 8) {
                // A negative power would go out as its low byte, far above 7.
                Log("Max TX Power value exceeded [ 0 - 7 ]. Defaulting to 1", LogLevel::WARN);
            } else {
                txPower = static_cast<std::uint8_t>(power.GetInt64());
            }
            SendCommandSetTXPower(txPower);
            std::uint16_t intervalMs = 1000;
            if (interval.IsInt64()) {
                intervalMs = static_cast<std::uint16_t>(interval.GetInt64() & 0xFFFF);
            } else {
                Log("Wrong type of Advertising interval. Must be integer. Defaulting to 1000", LogLevel::ERROR);
            }
            SendCommandSetAdvertisingInterval(intervalMs);
            SetAdvertisingContent(frame);
        }
        if (broadcaster.IsObject() && broadcaster.HasMember("connectable")) {
            bool connectable = false;
            if (broadcaster["connectable"].IsBool()) {
                connectable = broadcaster["connectable"].GetBool();
            } else {
                Log("Wrong type of 'connectable' flag. Must be bool. Defaulting to 0", LogLevel::ERROR);
            }
            SendCommandSetModuleConnectable(connectable);
        }
        if (broadcaster.IsObject() && broadcaster.HasMember("autostart")) {
            if (!broadcaster["autostart"].IsBool()) {
                Log("Wrong type of 'autostart' flag. Must be bool.", LogLevel::ERROR);
            } else if (broadcaster["autostart"].GetBool()) {
                SendCommandChangeRoleBroadcaster();
            }
        }
        workMode_ = Protocol::WORK_MODE_BROADCASTER;
        Log("Starting broadcast", LogLevel::INFO);
    } catch (const std::exception&) {
        workMode_ = Protocol::WORK_MODE_NONE;
        Log("Failed to config KTR540 module as broadcaster.", LogLevel::ERROR);
    }
}

// Builds the payload from plain integers, taken as raw bytes, and objects, turned into length,
// type and data. For example {"ad_type":9,"ad_data":"abc"} becomes 4 9 a b c, and a following 7
// adds the byte 7. One bad element discards the whole payload and nothing is sent.
void KTR540::SetAdvertisingContent(const rapidjson::Value& frame)
{
    advertisingContent_.clear();
    if (!frame.IsArray()) {
        Log("Advertising frame must be an array of integer.", LogLevel::ERROR);
        return;
    }
    for (const auto& element : frame.GetArray()) {
        if (element.IsInt64()) {
            advertisingContent_.push_back(static_cast<std::uint8_t>(element.GetInt64() & 0xFF));
            continue;
        }
        if (!element.IsObject()) {
            Log("Wrong format of advertising frame array!", LogLevel::ERROR);
            advertisingContent_.clear();
            return;
        }
        if (!element.HasMember("ad_type") || !element.HasMember("ad_data") || !element["ad_type"].IsInt64()) {
            Log("Wrong format of advertising frame array! No `ad_type` or `ad_data` specified.", LogLevel::ERROR);
            advertisingContent_.clear();
            return;
        }
        Bytes data;
        const rapidjson::Value& adData = element["ad_data"];
        if (adData.IsString()) {
            data.assign(adData.GetString(), adData.GetString() + adData.GetStringLength());
        } else if (adData.IsArray()) {
            for (const auto& byte : adData.GetArray()) {
                if (!byte.IsInt64()) {
                    Log("Wrong format of advertising frame array!", LogLevel::ERROR);
                    advertisingContent_.clear();
                    return;
                }
                data.push_back(static_cast<std::uint8_t>(byte.GetInt64() & 0xFF));
            }
        } else {
            Log("Wrong format of advertising frame array!", LogLevel::ERROR);
            advertisingContent_.clear();
            return;
        }
        // The length byte counts the type and the data but not itself: three data bytes give 4.
        // The cast loses bits only from 255 data bytes on, and such a payload is refused by the
        // size check below.
        advertisingContent_.push_back(static_cast<std::uint8_t>(data.size() + 1));
        advertisingContent_.push_back(static_cast<std::uint8_t>(element["ad_type"].GetInt64() & 0xFF));
        advertisingContent_.insert(advertisingContent_.end(), data.begin(), data.end());
    }
    if (advertisingContent_.empty()) {
        return;
    }
    if (advertisingContent_.size() > kMaxAdvertisingContent) {
        Log("Advertising frame exceeds maximum size of " + std::to_string(kMaxAdvertisingContent) +
                " bytes. Specified size: " + std::to_string(advertisingContent_.size()) + ".",
            LogLevel::ERROR);
        return;
    }
    SendCommandSetAdvertisingContent(advertisingContent_);
}

}  // namespace KTR540
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
