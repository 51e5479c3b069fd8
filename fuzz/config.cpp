// Loads arbitrary bytes as a configuration file and walks every section and
// entry it finds. Load failures must be the Config exception; lookups of names
// that are present must succeed and agree with the section copies.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Config.h"
#include "tarnweld/serializer/JsonText.h"

namespace {

// One scratch file for the whole run, removed at exit.
class ScratchFile {
public:
    ScratchFile()
    {
        char pattern[] = "/tmp/tarnweld-fuzz-config-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        path_ = pattern;
    }
    ~ScratchFile() { std::remove(path_.c_str()); }

    const std::string& Write(const std::uint8_t* data, std::size_t size)
    {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size)) {
            std::abort();
        }
        std::fclose(file);
        return path_;
    }

private:
    std::string path_;
};

std::string NameOf(const rapidjson::Value& name)
{
    return std::string(name.GetString(), name.GetStringLength());
}

// Compared as text: RapidJSON's operator== looks members up by name, so an
// object with a duplicate name would not even equal itself.
std::string ToText(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool Same(const rapidjson::Value& left, const rapidjson::Value& right)
{
    return ToText(left) == ToText(right);
}

const rapidjson::Value& FirstMember(const rapidjson::Value& object, const rapidjson::Value& name)
{
    return object.FindMember(name)->value;
}

// Every name found by walking an independent parse of the same bytes must be
// found by Config, with the same value as the first member of that name.
void Walk(const Tarnweld::Config& config, const rapidjson::Value& root)
{
    for (auto section = root.MemberBegin(); section != root.MemberEnd(); ++section) {
        const std::string sectionName = NameOf(section->name);
        const rapidjson::Value& sectionValue = FirstMember(root, section->name);
        if (!config.HasSection(sectionName) || !Same(config.GetEntry(sectionName), sectionValue)) {
            std::abort();
        }
        const Tarnweld::Config copy = config.GetSection(sectionName);
        if (copy.IsValid() != sectionValue.IsObject()) {
            std::abort();
        }
        if (!copy.IsValid()) {
            continue;
        }
        for (auto entry = sectionValue.MemberBegin(); entry != sectionValue.MemberEnd(); ++entry) {
            const std::string entryName = NameOf(entry->name);
            const rapidjson::Value& entryValue = FirstMember(sectionValue, entry->name);
            if (!Same(config.GetConfigEntry(sectionName, entryName), entryValue) ||
                !Same(copy.GetEntry(entryName), entryValue)) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    const std::string& path = scratch.Write(data, size);

    Tarnweld::Config config;
    try {
        config.LoadConfig(path);
    } catch (const Tarnweld::Exception&) {
        if (config.IsValid()) {
            std::abort();
        }
        return 0;
    }

    rapidjson::Document reference;
    Tarnweld::Serializer::ParseJsonText(reference, std::string(reinterpret_cast<const char*>(data), size));
    if (!config.IsValid() || reference.HasParseError() || !reference.IsObject()) {
        std::abort();
    }
    Walk(config, reference);

    config.ClearConfig();
    if (!config.IsValid() ||
        (reference.MemberCount() > 0 && config.HasSection(NameOf(reference.MemberBegin()->name)))) {
        std::abort();
    }
    return 0;
}
