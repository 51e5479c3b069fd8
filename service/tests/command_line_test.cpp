#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProcessSupport.h"

namespace {

using Tarnweld::Testing::CoreBinary;
using Tarnweld::Testing::RunProcess;

std::string HelpReference() {
    std::ifstream file(TARNWELD_SOURCE_DIR "/service/tests/help.reference", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::string kVersion = "tarnweld-core v.0.1.0\n";
const std::string kHelp = "<help>";
const std::string kServiceUnavailable =
    "tarnweld-core service finished: [ EXCEPTION ] TarnweldCore: the core service is not available in this build.\n";

struct SCommandLineCase {
    std::vector<std::string> arguments;
    std::string out;          // kHelp stands for the reference help text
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
    {{}, "", "", true},
    {{"-l", "DEBUG"}, "", "", true},
    {{"-c", "/tmp/x.cfg"}, "", "", true},
    {{"--config"}, "", "'--config'", true},
};

TEST(CommandLine, OneShotOptionsAndServiceStart) {
    const std::string help = HelpReference();
    ASSERT_FALSE(help.empty());
    for (const auto& sample : kCases) {
        std::vector<std::string> command = {CoreBinary()};
        command.insert(command.end(), sample.arguments.begin(), sample.arguments.end());
        std::string description = "arguments:";
        for (const auto& argument : sample.arguments) {
            description += " " + argument;
        }
        SCOPED_TRACE(description);

        const auto result = RunProcess(command);
        EXPECT_EQ(result.out, sample.out == kHelp ? help : sample.out);
        if (sample.startsService) {
            // Until the hub can run here, a start must fail visibly.
            EXPECT_NE(result.exitStatus, 0);
            ASSERT_GE(result.err.size(), kServiceUnavailable.size());
            EXPECT_EQ(result.err.substr(result.err.size() - kServiceUnavailable.size()), kServiceUnavailable);
        } else {
            EXPECT_EQ(result.exitStatus, 0);
        }
        if (sample.errContains.empty()) {
            if (!sample.startsService) {
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_EQ(result.err, kServiceUnavailable);
            }
        } else {
            EXPECT_NE(result.err.find(sample.errContains), std::string::npos) << result.err;
        }
    }
}

}  // namespace
