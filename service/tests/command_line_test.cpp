#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "ProcessSupport.h"

namespace {

using Tarnweld::Testing::CoreBinary;
using Tarnweld::Testing::RunProcess;

std::string HelpReference()
{
    std::ifstream file(TARNWELD_SOURCE_DIR "/service/tests/help.reference", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::string kVersion = "tarnweld-core v.0.1.0\n";
const std::string kHelp = "<help>";
const std::string kDefaultConfig = "/etc/tarnweld/config/tarnweld-core.cfg";
const std::string kMissingConfig = "/tmp/x.cfg";

// A started hub takes machine-wide names (its lock, its channels); each runs
// in a network namespace of its own so that it meets neither a developer's
// hub nor another test's.
bool CanUsePrivateNetwork()
{
    return !Tarnweld::Testing::PrivateNetworkUnshare().empty();
}

struct SCommandLineCase {
    std::vector<std::string> arguments;
    std::string out;          // kHelp stands for the reference help text; for a
                              // started hub, the configuration path it reads
    std::string errContains;  // getopt's complaint, when one is expected
    bool startsService;
};

const SCommandLineCase kCases[] = {
    {{"--version"}, kVersion, "", false},
    {{"-v"}, kVersion, "", false},
    {{"--help"}, kHelp, "", false},
    {{"-h"}, kHelp, "", false},
    {{"-v", "-h"}, kVersion, "", false},
    {{"-h", "-v"}, kHelp, "", false},
    {{"-v", "-e"}, kVersion, "", false},
    {{"-c", "/tmp/x.cfg", "-v"}, kVersion, "", false},
    {{"--config=/tmp/x.cfg", "--log", "DEBUG", "--version"}, kVersion, "", false},
    {{"not-an-option", "-v"}, kVersion, "", false},
    {{"-q", "-v"}, kVersion, "-- 'q'", false},
    {{"--bogus", "--help"}, kHelp, "'--bogus'", false},
    {{}, kDefaultConfig, "", true},
    {{"-l", "DEBUG"}, kDefaultConfig, "", true},
    {{"-c", kMissingConfig}, kMissingConfig, "", true},
    {{"--config"}, kDefaultConfig, "'--config'", true},
};

TEST(CommandLine, OneShotOptionsAndServiceStart)
{
    const std::string help = HelpReference();
    ASSERT_FALSE(help.empty());
    const bool privateNetwork = CanUsePrivateNetwork();
    for (const auto& sample : kCases) {
        std::vector<std::string> command = {CoreBinary()};
        if (sample.startsService) {
            if (!privateNetwork) {
                continue;  // reported below
            }
            const auto& unshare = Tarnweld::Testing::PrivateNetworkUnshare();
            command.insert(command.begin(), unshare.begin(), unshare.end());
            command.insert(command.begin(), "/usr/bin/unshare");
        }
        command.insert(command.end(), sample.arguments.begin(), sample.arguments.end());
        std::string description = "arguments:";
        for (const auto& argument : sample.arguments) {
            description += " " + argument;
        }
        SCOPED_TRACE(description);

        const auto result = RunProcess(command);
        if (sample.startsService) {
            // The hub starts (the same way whatever -l says), reads the
            // configuration it was given, finds it missing and ends with a
            // failure status; the reason is in its log, not on stderr.
            EXPECT_NE(result.out.find("\tTarnweldCore:\treading config: " + sample.out + "\n"), std::string::npos)
                << result.out;
            EXPECT_NE(result.out.find("[ FATAL ]"), std::string::npos) << result.out;
            EXPECT_NE(result.exitStatus, 0);
        } else {
            EXPECT_EQ(result.out, sample.out == kHelp ? help : sample.out);
            EXPECT_EQ(result.exitStatus, 0);
        }
        if (sample.errContains.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(sample.errContains), std::string::npos) << result.err;
        }
    }
    if (!privateNetwork) {
        GTEST_SKIP() << "hub starts not checked: no private network namespace (unshare -n not permitted)";
    }
}

}  // namespace
