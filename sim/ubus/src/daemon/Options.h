#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

struct SDaemonOptions {
    std::string socket;
    std::optional<std::filesystem::path> configDirectory;
    std::optional<std::filesystem::path> stagingDirectory;
    std::optional<std::filesystem::path> recordFile;
    std::optional<std::filesystem::path> scriptFile;
    std::set<std::string> objects{"uci", "service", "gatewayd"};
    std::map<std::string, int> lateMs;  // object -> milliseconds after start
};

struct SCliOptions {
    std::string socket;
    double timeoutSeconds = 5;
    std::string command;  // call, list or send
    std::vector<std::string> arguments;
};

struct SOptions {
    bool help = false;
    bool cli = false;
    SDaemonOptions daemon;
    SCliOptions client;
    std::string error;  // set when the command line is wrong
};

extern const char* const kUsage;

SOptions ParseOptions(int argc, char** argv);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
