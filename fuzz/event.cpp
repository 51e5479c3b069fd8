// Feeds arbitrary bytes to every reader of events: as a ProtocolV1 frame
// walked the way EventCallbackCommon walks it, as the JSON form of an event,
// and as the payload of service and device events. Readers must give neutral
// values or the system's exceptions; events that were read must survive a
// write and read-back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/DeviceEvent.h"
#include "tarnweld/core/Event.h"
#include "tarnweld/core/EventCallbackCommon.h"
#include "tarnweld/core/ServiceEvent.h"
#include "tarnweld/ipc/ProtocolV1.h"
#include "tarnweld/serializer/Json.h"

namespace {

using namespace Tarnweld;

class QuietReceiver : public EventCallbackCommon {
public:
    void HandleServiceStart() override {}
    void HandleServiceStop() override {}
    void ServiceStartCallback() override {}
    void ServiceStopCallback() override {}
    void DeviceEventHandler(const DeviceEvent& event) override
    {
        for (const std::string& id : event.GetIds()) {
            total_ += id.size();
        }
    }

protected:
    void ReportEventProblem(const std::string&) override {}

private:
    std::size_t total_ = 0;
};

void CheckRoundTrip(const Event& event)
{
    Protocols::ProtocolV1 message;
    message << event;
    message.ResetGetOffset();
    message.GetUint32(true);
    Event back;
    message >> back;
    if (back.GetEventType() != event.GetEventType() || back.GetData() != event.GetData() || !message.IsEnd()) {
        __builtin_trap();
    }
}

void Dispatch(QuietReceiver& receiver, const Event& event)
{
    try {
        receiver.EventHandler(event);
    } catch (const Exception&) {
        // not JSON, or an unknown type or value: the poller logs these
    }
}

void WalkFrame(const std::string& frame)
{
    Protocols::ProtocolV1 message;
    static_cast<BinaryBuffer&>(message) = frame;
    if (message.GetUint32(true) != Protocols::ProtocolV1::kMagic) {
        return;
    }
    QuietReceiver receiver;
    while (!message.IsEnd()) {
        const std::size_t before = message.GetOffset();
        if (Event::IsInProtocol(message)) {
            Event event;
            message >> event;
            CheckRoundTrip(event);
            Dispatch(receiver, event);
        } else {
            message.GetNexBinaryBuffer();
        }
        if (message.GetOffset() > message.GetBufferSize()) {
            __builtin_trap();
        }
        if (message.GetOffset() == before && message.SkipNextItem(1) == 0) {
            break;
        }
    }
}

void ReadJson(const std::string& text)
{
    Serializer::Json json;
    try {
        json.Deserialize(text);
    } catch (const Exception&) {
        return;
    }
    Event event;
    json >> event;
    Serializer::Json again;
    again << event;
    Event back;
    again >> back;
    if (back.GetEventType() != event.GetEventType() || back.GetData() != event.GetData()) {
        __builtin_trap();
    }
}

void DecodePayloads(const std::string& text)
{
    ServiceEvent service;
    DeviceEvent device;
    try {
        service.Decode(Event(EVENT_TYPE_SERVICE, text));
        device.Decode(Event(EVENT_TYPE_DEVICE, text));
    } catch (const Exception&) {
        return;
    }
    // What was decoded encodes to a payload that decodes to the same.
    DeviceEvent back;
    back.Decode(device.Encode());
    if (back.GetValue() != device.GetValue() || back.GetIds() != device.GetIds()) {
        __builtin_trap();
    }
    QuietReceiver receiver;
    Dispatch(receiver, Event(EVENT_TYPE_DEVICE, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    WalkFrame(input);
    ReadJson(input);
    DecodePayloads(input);
    return 0;
}
