#include "CommandLine.h"

#include <getopt.h>

namespace Tarnweld::Core {

namespace {

const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'}, {"encrypt", no_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},         {"log", required_argument, nullptr, 'l'},
    {"version", no_argument, nullptr, 'v'},      {nullptr, 0, nullptr, 0},
};

}  // namespace

SCommandLine ParseCommandLine(int argc, char* argv[])
{
    SCommandLine commandLine;
    // Zero asks getopt for a full restart, so that parsing twice in one
    // process behaves like parsing once.
    optind = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, "c:ehl:v", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'c':
            commandLine.configPath = optarg;
            break;
        case 'l':
            commandLine.logLevel = optarg;
            break;
        case 'e':
            commandLine.action = ECommandLineAction::EncryptPassword;
            return commandLine;
        case 'h':
            commandLine.action = ECommandLineAction::PrintHelp;
            return commandLine;
        case 'v':
            commandLine.action = ECommandLineAction::PrintVersion;
            return commandLine;
        default:
            // getopt_long has already said what was wrong.
            break;
        }
    }
    return commandLine;
}

std::string HelpText()
{
    // The wording is what operators know; the real default path is
    // kDefaultConfigPath and -e reads its entry from the prompt.
    return VersionLine() +
           "\t-h, --help\tthis help\n"
           "\t-c, --config {config file path}\tset config file path. Default config file path is './'\n"
           "\t-e, --encrypt {entry}\tencrypt entry and return.\n"
           "\t-l, --log {level}\tlog verbosity level. Log hierarchy:\tALL < DEBUG < INFO < WARN < ERROR < FATAL "
           "< OFF\n"
           "\t-v, --version\tprint version of tarnweld-core\n";
}

std::string VersionLine()
{
    return std::string("tarnweld-core v.") + kProgramVersion + "\n";
}

}  // namespace Tarnweld::Core
