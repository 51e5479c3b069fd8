#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "CommandLine.h"
#include "PasswordDialog.h"
#include "Service.h"
#include "TopLevel.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogLevel.h"
#include "tarnweld/ipc/Context.h"

namespace {

constexpr int kExitStartFailed = 1;

// ZeroMQ allows 1023 sockets per context unless told otherwise, and every
// registered device costs the hub more than ten (its two channels hold four
// each, plus its report and command sockets): the hub would refuse every
// device after the first seventy or so. Each socket needs a descriptor anyway, so the
// process's descriptor limit is the bound that matters. Must run before the
// first socket is opened: the context sizes its socket table then.
void AllowSocketsUpToDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    void* context = Tarnweld::Socket::ZMQ::Context::getInstance();
    const int ceiling = zmq_ctx_get(context, ZMQ_SOCKET_LIMIT);
    const int current = zmq_ctx_get(context, ZMQ_MAX_SOCKETS);
    if (ceiling <= 0 || current <= 0) {
        return;
    }
    const rlim_t wanted = limit.rlim_cur == RLIM_INFINITY
                              ? static_cast<rlim_t>(ceiling)
                              : std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(ceiling));
    if (wanted > static_cast<rlim_t>(current)) {
        zmq_ctx_set(context, ZMQ_MAX_SOCKETS, static_cast<int>(wanted));
    }
}

// Creates the hub, runs it until it stops and releases it (the lock goes
// with it). Returns the exit status: a hub whose start failed (its
// configuration could not be read, a channel could not be bound) ends with
// a failure status; the reason is in its log.
int RunService(const std::string& configPath, const std::string& logLevel)
{
    // Until the hub's own handler is in place (it logs the signal), a hangup
    // must not end it either.
    ::signal(SIGHUP, SIG_IGN);
    using Tarnweld::Log::LogLevel;
    LogLevel::ELogLevel level = LogLevel::AsEnum(logLevel);
    if (level == LogLevel::NONE) {
        std::cerr << "tarnweld-core: unknown log level \"" << logLevel << "\"; printing every level (ALL)" << std::endl;
        level = LogLevel::ALL;
    }
    AllowSocketsUpToDescriptorLimit();
    auto service = std::make_shared<Tarnweld::Core::Service>(configPath);
    service->SetOutputLogLevel(level);
    service->Start();
    const bool failed = service->HasFailed();
    if (failed) {
        // The reason (the FATAL line) and the lines before it may still be on
        // their way to the log server: give them the pause a normal stop gives.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    service.reset();
    return failed ? kExitStartFailed : 0;
}

int Run(int argc, char* argv[])
{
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
        return RunService(commandLine.configPath, commandLine.logLevel);
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    int status = 0;
    const int guarded = Tarnweld::Core::RunGuarded([&] { status = Run(argc, argv); }, std::cerr);
    return guarded != 0 ? guarded : status;
}
