/*
 * Switches LEDs off by running an external bus client program once for each LED. SwitchOff extends
 * the configured client command line with the call and the JSON text from Message; Run starts the
 * program, waits for it with a time limit and turns the outcome into an error text. The calls run
 * one after another, so the longest possible wait grows with the number of LEDs.
 */
#include "tarnweld/tna/BusLeds.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

extern char** environ;

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

// Starts the program and waits for it; the error text, empty on exit status 0.
std::string Run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The spawn call wants writable char pointers, so argv points into these local copies; they
    // must not be changed or moved until it returns.
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (started != 0) {
        return std::strerror(started);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusLeds::kCallTimeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the program still runs, so the loop can go on to the deadline
        // check; a blocking wait could not be bounded.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return std::string();
            }
            if (WIFEXITED(status)) {
                return "exit status " + std::to_string(WEXITSTATUS(status));
            }
            return "ended by signal " + std::to_string(WTERMSIG(status));
        }
        if (ended < 0 && errno != EINTR) {
            return std::strerror(errno);
        }
        // The killed child is still waited for, since it would otherwise stay behind as a zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "no answer within " + std::to_string(BusLeds::kCallTimeoutMs) + " ms";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

constexpr int BusLeds::kCallTimeoutMs;

std::string BusLeds::Message(const std::string& name)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("led");
    // The writer escapes quotes and backslashes in the name. For red:system the result is
    // {"led":"red:system","value":0}.
    writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.Key("value");
    writer.Int(0);
    writer.EndObject();
    return buffer.GetString();
}

bool BusLeds::SwitchOff(const std::vector<std::string>& busClient, const std::vector<SLed>& leds, Log::ILogClient& log)
{
    // Run takes its first argument as the program, so an empty command line must be turned away
    // here.
    if (busClient.empty() || busClient.front().empty()) {
        return false;
    }
    bool all = true;
    // A failed LED is logged and the rest are still tried; an empty list counts as success.
    for (const SLed& led : leds) {
        std::vector<std::string> arguments = busClient;
        arguments.insert(arguments.end(), {"call", "gatewayd", "SetLed", Message(led.name)});
        const std::string failure = Run(arguments);
        if (!failure.empty()) {
            log.Log("~TNAClient: " + led.label + " LED (" + led.name + "): " + failure, Log::LogLevel::ERROR);
            all = false;
        }
    }
    return all;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
