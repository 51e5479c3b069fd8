/*
 * Translates between severities and their names by searching one small table. Both directions fall
 * back to NONE, so unknown input yields a value and not an error.
 */
#include "tarnweld/core/LogLevel.h"

namespace Tarnweld {
namespace Log {

namespace {

struct LevelName {
    LogLevel::ELogLevel level;
    const char* name;
};

constexpr LevelName kLevelNames[] = {
    {LogLevel::NONE, "NONE"},   {LogLevel::ALL, "ALL"},     {LogLevel::TRACE, "TRACE"},
    {LogLevel::DEBUG, "DEBUG"}, {LogLevel::INFO, "INFO"},   {LogLevel::WARN, "WARN"},
    {LogLevel::ERROR, "ERROR"}, {LogLevel::FATAL, "FATAL"}, {LogLevel::OFF, "OFF"},
};

}  // namespace

LogLevel::LogLevel(ELogLevel level) : level_(level), name_(AsString(level)) {}

// LogLevel("debug") keeps "debug" as its name but gets the level NONE, as the table holds "DEBUG".
LogLevel::LogLevel(const std::string& name) : level_(AsEnum(name)), name_(name) {}

std::string LogLevel::AsString(ELogLevel level)
{
    for (const LevelName& entry : kLevelNames) {
        if (entry.level == level) {
            return entry.name;
        }
    }
    return "NONE";
}

std::string LogLevel::AsString(const LogLevel& level)
{
    // Goes by the level and not by the stored name: LogLevel("debug") gives "NONE" here.
    return AsString(level.level_);
}

LogLevel::ELogLevel LogLevel::AsEnum(const std::string& name)
{
    for (const LevelName& entry : kLevelNames) {
        if (name == entry.name) {
            return entry.level;
        }
    }
    return NONE;
}

LogLevel::ELogLevel LogLevel::AsEnum(const LogLevel& level)
{
    // Goes by the name, so an object built from the value 200 comes back as NONE.
    return AsEnum(level.name_);
}

}  // namespace Log
}  // namespace Tarnweld
