#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "PasswordDialog.h"
#include "Service.h"
#include "TopLevel.h"
#include "tarnweld/base/Exception.h"

namespace {

constexpr int kExitStartFailed = 1;

// Creates the hub, runs it until it stops and releases it (the lock goes
// with it). Returns the exit status: a hub whose start failed (its
// configuration could not be read, a channel could not be bound) ends with
// a failure status; the reason is in its log.
int RunService(const std::string& configPath) {
    auto service = std::make_shared<Tarnweld::Core::Service>(configPath);
    service->Start();
    const bool failed = service->HasFailed();
    service.reset();
    return failed ? kExitStartFailed : 0;
}

int Run(int argc, char* argv[]) {
    using Tarnweld::Core::ECommandLineAction;
    const auto commandLine = Tarnweld::Core::ParseCommandLine(argc, argv);
    switch (commandLine.action) {
        case ECommandLineAction::PrintHelp:
            std::cout << Tarnweld::Core::HelpText() << std::flush;
            return 0;
        case ECommandLineAction::PrintVersion:
            std::cout << Tarnweld::Core::VersionLine() << std::flush;
            return 0;
        case ECommandLineAction::EncryptPassword:
            Tarnweld::Core::RunPasswordDialog(STDIN_FILENO, std::cout, std::cerr);
            return 0;
        case ECommandLineAction::StartService:
            return RunService(commandLine.configPath);
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    int status = 0;
    const int guarded = Tarnweld::Core::RunGuarded([&] { status = Run(argc, argv); }, std::cerr);
    return guarded != 0 ? guarded : status;
}
