#include "StatusDocument.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Tarnweld {
namespace Core {
namespace Plugins {

namespace {

using rapidjson::Value;
using TAllocator = rapidjson::Document::AllocatorType;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

// The member of an object document, or nullptr.
const Value* Member(const Value& object, const char* name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// The strings of the array member, as texts.
std::vector<std::string> Names(Serializer::Json&& json, const char* member)
{
    std::vector<std::string> names;
    const Value* list = json.IsValid() ? Member(json.GetDocument(), member) : nullptr;
    if (list != nullptr && list->IsArray()) {
        for (const auto& name : list->GetArray()) {
            if (name.IsString()) {
                names.emplace_back(name.GetString(), name.GetStringLength());
            }
        }
    }
    return names;
}

Value Text(const std::string& text, TAllocator& allocator)
{
    return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

Value CopyOr(const Value* value, rapidjson::Type fallback, TAllocator& allocator)
{
    if (value == nullptr || value->GetType() != fallback) {
        return Value(fallback);
    }
    return Value(*value, allocator);
}

}  // namespace

bool IsConcealed(const std::string& name)
{
    const std::string lower = Lower(name);
    for (const char* exact : {"uid", "reads", "secure_data", "advertising_frame"}) {
        if (lower == exact) {
            return true;
        }
    }
    for (const char* part : {"key", "secret", "token", "password", "passwd"}) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void ConcealStates(Value& states)
{
    if (!states.IsObject()) {
        return;
    }
    for (auto& state : states.GetObject()) {
        const std::string name(state.name.GetString(), state.name.GetStringLength());
        if (!IsConcealed(name) || !state.value.IsObject()) {
            continue;
        }
        const auto value = state.value.FindMember("value");
        if (value != state.value.MemberEnd()) {
            value->value.SetString(rapidjson::StringRef(kConcealed));
        }
    }
}

void ConcealEntries(Value& entries)
{
    if (!entries.IsObject()) {
        return;
    }
    for (auto& entry : entries.GetObject()) {
        const std::string name(entry.name.GetString(), entry.name.GetStringLength());
        if (IsConcealed(name)) {
            entry.value.SetString(rapidjson::StringRef(kConcealed));
        }
    }
}

std::string StatusDocument(IService& service, std::uint32_t now)
{
    rapidjson::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    document.AddMember("time", now, allocator);

    Serializer::Json topology = service.GetTopology();
    const Value* root = topology.IsValid() ? &topology.GetDocument() : nullptr;
    document.AddMember("applications",
                       CopyOr(root ? Member(*root, "applications") : nullptr, rapidjson::kArrayType, allocator),
                       allocator);
    document.AddMember("interfaces",
                       CopyOr(root ? Member(*root, "interfaces") : nullptr, rapidjson::kObjectType, allocator),
                       allocator);

    Value plugins(rapidjson::kArrayType);
    for (const std::string& name : Names(service.GetPlugins(), "plugins")) {
        plugins.PushBack(Text(name, allocator), allocator);
    }
    document.AddMember("plugins", plugins, allocator);

    Value modules(rapidjson::kArrayType);
    for (const std::string& name : Names(service.GetModules(), "modules")) {
        Serializer::Json status = service.GetModuleStatus(name);
        Value entries = CopyOr(status.IsValid() ? &status.GetDocument() : nullptr, rapidjson::kObjectType, allocator);
        ConcealEntries(entries);
        Value module(rapidjson::kObjectType);
        module.AddMember("id", Text(name, allocator), allocator);
        module.AddMember("status", entries, allocator);
        modules.PushBack(module, allocator);
    }
    document.AddMember("modules", modules, allocator);

    Value devices(rapidjson::kArrayType);
    for (const std::string& id : Names(service.GetDevices(), "devices")) {
        Serializer::Json states = service.GetDeviceStates(id);
        if (!states.IsValid() || !states.GetDocument().HasMember("states")) {
            continue;  // gone meanwhile
        }
        Value device(states.GetDocument(), allocator);
        const auto found = device.FindMember("states");
        if (found != device.MemberEnd()) {
            ConcealStates(found->value);
        }
        devices.PushBack(device, allocator);
    }
    document.AddMember("devices", devices, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Plugins
}  // namespace Core
}  // namespace Tarnweld
