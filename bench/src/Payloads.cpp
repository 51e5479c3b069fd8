/*
 * Builds the device ids and the protocol frames that the benchmark paths exchange. Reports and
 * cached replies are both encoded from one fixed sample device, while events and requests carry
 * little more than the id. Each frame depends on the id alone, so a caller can build it once and
 * send it repeatedly.
 */
#include "Payloads.h"

#include <cstdio>

#include "tarnweld/core/Device.h"
#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/ipc/ProtocolV1.h"

namespace Tarnweld::Bench {

namespace {

constexpr unsigned kValiditySeconds = 24 * 3600;

Device ReportedDevice(const std::string& deviceId)
{
    Device device(deviceId);
    device.SetType("environment_sensor");
    device.SetValidity(kValiditySeconds);
    device.SetState("temperature", 21.5, "Cel");
    device.SetState("humidity", 48.25, "%RH");
    device.SetState("battery", 87u, "%");
    device.SetState("status", std::string("ok"));
    return device;
}

}  // namespace

std::string DeviceId(unsigned scenario, unsigned device)
{
    char text[32];
    // The remainders hold the width at two and four digits: scenario 103 with device 12345 gives
    // bench-s03-d2345. Ids are therefore distinct only below 100 scenarios and 10000 devices.
    std::snprintf(text, sizeof text, "bench-s%02u-d%04u", scenario % 100, device % 10000);
    return text;
}

std::string ReportFrame(const std::string& deviceId)
{
    Protocols::ProtocolV1 message;
    message << ReportedDevice(deviceId);
    return static_cast<std::string>(message);
}

std::string UpdatedEventFrame(const std::string& deviceId)
{
    Protocols::ProtocolV1 message;
    message << DeviceEvent(DeviceEvent::kDevicesUpdated, {deviceId}).Encode();
    return static_cast<std::string>(message);
}

std::string StateRequestFrame(const std::string& deviceId)
{
    Protocols::ProtocolV1 message;
    // Only the id is set: a request carries no type and no states.
    message << Device(deviceId);
    return static_cast<std::string>(message);
}

std::string CachedReplyFrame(const std::string& deviceId)
{
    Protocols::ProtocolV1 message;
    message << ReportedDevice(deviceId);
    return static_cast<std::string>(message);
}

}  // namespace Tarnweld::Bench
