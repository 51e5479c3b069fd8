#pragma once

#include <string>

namespace Tarnweld::Core {

constexpr const char* kProgramVersion = "0.1.0";
constexpr const char* kDefaultConfigPath = "/etc/tarnweld/config/tarnweld-core.cfg";
constexpr const char* kDefaultLogLevel = "ALL";

enum class ECommandLineAction { StartService, PrintHelp, PrintVersion, EncryptPassword };

struct SCommandLine {
    ECommandLineAction action = ECommandLineAction::StartService;
    std::string configPath = kDefaultConfigPath;
    // The lowest level printed on standard output; the log publish channel
    // (and the log ring) still gets every entry.
    std::string logLevel = kDefaultLogLevel;
};

// Options are taken in command-line order; the first one-shot option (-e, -h,
// -v) decides and later options are not looked at. Unknown options and missing
// arguments are reported by getopt_long and otherwise ignored.
SCommandLine ParseCommandLine(int argc, char* argv[]);

std::string HelpText();
std::string VersionLine();

}  // namespace Tarnweld::Core
