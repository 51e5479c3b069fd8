/*
 * Streams a device into a SenML document as a fixed sequence of tokens: record start, base name
 * and time, then name, value and unit of a state, then record stop. The first valid state
 * continues the open base record, and later ones start their own. AddValue() chooses the value
 * field by property type. An exception thrown there leaves the current record without its stop.
 */
#include "tarnweld/core/DeviceSenML.h"

#include <cmath>

#include <crypto++/base64.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {

namespace {

using namespace Serializer;

const std::string kDeviceIdPlaceholder = "%DEVICE_ID%";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again and the loop ends. The searched text must not be empty, since an empty string
// is found at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// JSON has no number for NaN or infinity; RapidJSON's writer would stop in
// the middle of the document instead.
double CheckedDouble(const std::string& name, double value)
{
    if (std::isnan(value)) {
        throw Exception("SenML", "State '" + name + "'' is holding a 'NaN' value.");
    }
    // True for both signs of infinity.
    if (std::isinf(value)) {
        throw Exception("SenML", "State '" + name + "'' is holding an 'Inf' value.");
    }
    return value;
}

// Expects an open record that already has its name. GetProperty() must be asked for the very type
// that was stored, or it throws.
void AddValue(SenML& senml, const std::string& name, const DeviceProperty& state)
{
    switch (state.Type()) {
    case DeviceProperty::STRING:
        senml << SENML::VS(state.GetProperty<std::string>());
        break;
    case DeviceProperty::BYTES:
        // For example, the bytes 0xfb 0xff split into the six-bit values 62, 63 and 60, which
        // gives "-_8".
        senml << SENML::VD(EncodeBase64Url(state.GetProperty<std::vector<std::uint8_t>>()));
        break;
    case DeviceProperty::INT32:
        senml << SENML::V(state.GetProperty<int>());
        break;
    case DeviceProperty::UINT32:
        senml << SENML::V(state.GetProperty<unsigned int>());
        break;
    case DeviceProperty::INT64:
        senml << SENML::V(state.GetProperty<long long>());
        break;
    case DeviceProperty::UINT64:
        senml << SENML::V(state.GetProperty<unsigned long long>());
        break;
    case DeviceProperty::DOUBLE:
        senml << SENML::V(CheckedDouble(name, state.GetProperty<double>()));
        break;
    case DeviceProperty::BOOL:
        senml << SENML::VB(state.GetProperty<bool>());
        break;
    case DeviceProperty::NONE:
        break;
    }
}

}  // namespace

std::string EncodeBase64Url(const std::vector<std::uint8_t>& bytes)
{
    // Without an attachment the encoder keeps its output in a queue of its
    // own, which spares the filter chain's owning raw pointers.
    CryptoPP::Base64URLEncoder encoder(nullptr, false);
    encoder.Put(bytes.data(), bytes.size());
    // Flushes the last incomplete group; without it, one or two trailing bytes could be missing
    // from the output.
    encoder.MessageEnd();
    std::string encoded(static_cast<std::size_t>(encoder.MaxRetrievable()), '\0');
    encoder.Get(reinterpret_cast<CryptoPP::byte*>(encoded.data()), encoded.size());
    return encoded;
}

Serializer::SenML& operator<<(Serializer::SenML& senml, const Device& device)
{
    if (!senml.IsValid()) {
        throw Exception("SenML", "Device conversion to SenML error:\tSenML object not valid!");
    }
    senml.SetBaseName(ReplaceAll(senml.GetBaseName(), kDeviceIdPlaceholder, device.GetId()));

    // BASE applies to the field right after it, so it is given twice: once for "bn" and once for
    // "bt".
    senml << SENML::RECORD_START << SENML::BASE << SENML::N(senml.GetBaseName()) << SENML::BASE
          << SENML::T(device.GetTimeOfUpdate());

    // Stays true while states are skipped as invalid, so the first valid one still lands in the
    // base record.
    bool first = true;
    for (const auto& [name, state] : device.States()) {
        if (!state.IsValid()) {
            continue;
        }
        if (!first) {
            senml << SENML::RECORD_START;
        }
        first = false;
        senml << SENML::N(name);
        AddValue(senml, name, state);
        if (!state.Unit().empty()) {
            senml << SENML::U(state.Unit());
        }
        senml << SENML::RECORD_STOP;
    }
    // No valid state was found, so the base record is still open and is closed here.
    if (first) {
        senml << SENML::RECORD_STOP;
    }
    return senml;
}

}  // namespace Tarnweld
