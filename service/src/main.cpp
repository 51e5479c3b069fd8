#include <unistd.h>

#include <iostream>
#include <string>

#include "CommandLine.h"
#include "PasswordDialog.h"
#include "TopLevel.h"
#include "tarnweld/base/Exception.h"

namespace {

// Creates the hub, runs it until it stops and releases it. The hub's own
// class is not part of this build yet; until it is, the start fails plainly
// instead of pretending that a hub ran. Once it exists this becomes:
//     auto service = std::make_shared<Core::Service>(configPath);
//     service->Start();
void RunService(const std::string& configPath) {
    static_cast<void>(configPath);
    throw Tarnweld::Exception("TarnweldCore", "the core service is not available in this build.");
}

void Run(int argc, char* argv[]) {
    using Tarnweld::Core::ECommandLineAction;
    const auto commandLine = Tarnweld::Core::ParseCommandLine(argc, argv);
    switch (commandLine.action) {
        case ECommandLineAction::PrintHelp:
            std::cout << Tarnweld::Core::HelpText() << std::flush;
            return;
        case ECommandLineAction::PrintVersion:
            std::cout << Tarnweld::Core::VersionLine() << std::flush;
            return;
        case ECommandLineAction::EncryptPassword:
            Tarnweld::Core::RunPasswordDialog(STDIN_FILENO, std::cout, std::cerr);
            return;
        case ECommandLineAction::StartService:
            RunService(commandLine.configPath);
            return;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    return Tarnweld::Core::RunGuarded([&] { Run(argc, argv); }, std::cerr);
}
