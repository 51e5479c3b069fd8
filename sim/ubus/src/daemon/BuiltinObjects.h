#pragma once

#include <rapidjson/document.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tarnweld/sim/ubus/UciStaging.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

struct SAnswer {
    int status = 0;
    std::optional<std::string> data;  // compact JSON object
    int delayMs = 0;                  // answer that much later
};

// What a built-in object may do on the bus while it answers a call.
class IBusContext {
public:
    virtual ~IBusContext() = default;
    virtual void Notify(const std::string& object, const std::string& method, const std::string& data) = 0;
    // Another object on the bus; 4 when it is not there (now).
    virtual SAnswer Invoke(const std::string& object, const std::string& method, const rapidjson::Value& data) = 0;
};

class IBuiltinObject {
public:
    virtual ~IBuiltinObject() = default;
    virtual bool HasMethod(const std::string& method) const = 0;
    virtual SAnswer Invoke(const std::string& method, const rapidjson::Value& data, IBusContext& bus) = 0;
};

// The record file that tests read to see what reached the bus. Opened for
// each line, so that a test may truncate or remove it at any time.
class Recorder {
public:
    Recorder(std::optional<std::filesystem::path> file, TLog log);
    void Record(const std::string& line);

private:
    std::optional<std::filesystem::path> file_;
    TLog log_;
};

std::unique_ptr<IBuiltinObject> MakeGatewayd(std::shared_ptr<Recorder> recorder,
                                             std::optional<std::filesystem::path> script, TLog log);
std::unique_ptr<IBuiltinObject> MakeService(std::shared_ptr<Recorder> recorder);
std::unique_ptr<IBuiltinObject> MakeUci(std::optional<std::filesystem::path> configDirectory,
                                        std::optional<std::filesystem::path> stagingDirectory, TLog log);

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
