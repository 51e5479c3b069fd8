#pragma once

#include <rapidjson/document.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnweld/sim/ubus/UciPackage.h"
#include "tarnweld/sim/ubus/UciStaging.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

struct SUciAnswer {
    int status = 0;
    std::optional<std::string> data;       // compact JSON object
    std::optional<std::string> committed;  // the configuration a commit wrote
};

// rpcd's "uci" object over a folder of configuration files (/etc/config)
// and a store of staged changes (/tmp/.uci), answering as rpcd does when it
// is called without a session: get, set, add, delete, commit, revert and
// changes. The committed files are read again at every call.
class UciObject {
public:
    UciObject(std::optional<std::filesystem::path> configDirectory,
              std::optional<std::filesystem::path> stagingDirectory, TLog log);

    static bool HasMethod(const std::string& method);
    SUciAnswer Call(const std::string& method, const rapidjson::Value& data);

private:
    struct SLoaded {
        std::string config;
        UciPackage package;
        std::vector<TUciChange> staged;
    };
    // The committed file with the staged changes on top; the status when
    // the configuration cannot be had.
    int Load(const rapidjson::Value* config, SLoaded& loaded) const;

    SUciAnswer Get(const rapidjson::Value& data) const;
    SUciAnswer Set(const rapidjson::Value& data);
    SUciAnswer Add(const rapidjson::Value& data);
    SUciAnswer Delete(const rapidjson::Value& data);
    SUciAnswer Commit(const rapidjson::Value& data);
    SUciAnswer Revert(const rapidjson::Value& data);
    SUciAnswer Changes(const rapidjson::Value& data) const;

    int Stage(const SLoaded& loaded, const std::vector<TUciChange>& changes);

    std::optional<std::filesystem::path> configDirectory_;
    UciStaging staging_;
    TLog log_;
};

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
