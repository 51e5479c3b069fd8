// The texts that di-ubus takes from outside: a UCI configuration text of the
// "set_config" command, the module's configuration file, and the JSON answers
// of UCI "get" calls. The first byte chooses which one the rest is.
// Every failure must be the module's own exception, never a crash or leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/Ubus.h"
#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UbusLibWrapper.h"
#include "tarnweld/di-ubus/UciParser.h"

namespace {

using namespace Tarnweld::DeviceInterfaces::Ubus;

// Owns one temporary file from construction to destruction. Each Write replaces the whole content,
// so a path handed out earlier then names the newer text.
class ScratchFile {
public:
    ScratchFile()
    {
        // mkstemp overwrites the X characters with the name it picked, so this must be a writable
        // array and path_ is copied only afterwards.
        char pattern[] = "/tmp/tarnweld-fuzz-ubus-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    const std::string& Write(const std::string& text)
    {
        // The stream is a temporary that closes at the end of this statement, so the text is
        // flushed before the caller opens the returned path.
        std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
        return path_;
    }

private:
    std::string path_;
};

ScratchFile& Scratch()
{
    static ScratchFile file;
    return file;
}

// A module side with entries of every kind, for the UCI answers.
Ubus& Module()
{
    // Built on the first call and kept for later inputs, so module state carries over between
    // them. Scratch() is first completed no later than in here, so the file outlives the module.
    static std::unique_ptr<Ubus> ubus = [] {
        auto module = std::make_unique<Ubus>();
        module->ReadConfig(Tarnweld::Config(Scratch().Write(R"({"uci": {
            "states": [{"config": "a", "type": "t", "section_prefix": true, "options": ["x", "y"]},
                       {"config": "b", "section": "s", "config_prefix": true, "alias_map": {"k": ""}}],
            "attributes": [{"config": "c", "section": "s", "option": "o"}, {"config": "d", "type_prefix": true}]},
            "uci_commands": {}})")));
        module->RegisterUciPropertyUpdateHandler([](const std::string&, const std::string&, PropertyGroup) {});
        return module;
    }();
    return *ubus;
}

void ParseUci(const std::string& text)
{
    try {
        const auto sections = UCIParser().TryParseUCI(text);
        for (const auto& section : sections) {
            // A section the parser accepts must have a type and a JSON object of values; anything
            // else aborts the run.
            if (section.type.empty() || !section.values || !section.values->IsObject()) {
                std::abort();
            }
        }
    } catch (const BadUCIParseException&) {
    }
    // Runs even when the parser has just refused the text, and outside the try, so any exception
    // from here ends the run.
    PayloadBuilderSetConfig("network", text).GetCommandPayload();
}

void LoadConfig(const std::string& text)
{
    Tarnweld::Config config;
    try {
        config.LoadConfig(Scratch().Write(text));
    } catch (const Tarnweld::Exception&) {
        return;  // not a JSON object: the Config's own refusal
    }
    // The loader gets the "ubus" section first, then the whole document as its root. A throw in
    // the first pass does not prevent the second.
    for (const auto& section : {std::string("ubus"), std::string("")}) {
        // The wrapper's configuration is static, so it is reset before each pass to keep earlier
        // settings out.
        UbusLibWrapper::ResetConfiguration();
        try {
            UbusConfigLoader loader(section.empty() ? config : config.GetSection(section));
            loader.ReadConfig();
            for (const auto& entry : loader.ExtractUciEntries()) {
                entry.GetPropertyName("option", "", "");
            }
        } catch (const Tarnweld::Exception&) {
        }
    }
    if (config.HasSection("uci_commands")) {
        try {
            AccessRulesLoader(config.GetEntry("uci_commands"));
        } catch (const Tarnweld::Exception&) {
        }
    }
}

void UciAnswer(std::uint8_t entry, const std::string& json)
{
    // The entry travels as one raw byte, not as a digit: entry 3 is the byte 0x03.
    Module().ProcessUbusMessage(DATA, {HostUint32(DATA), HostUint32(SOURCE_UCI), std::string(1, char(entry)), json});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        ParseUci(text);
        break;
    case 1:
        LoadConfig(text);
        break;
    default:
        // Dividing by 3 drops the part that chose this case, leaving an entry from 0 to 4. Byte 11
        // gives 11 % 3 = 2 and entry 3; byte 17 gives 5 % 5, entry 0.
        UciAnswer(static_cast<std::uint8_t>((data[0] / 3) % 5), text);
        break;
    }
    return 0;
}
