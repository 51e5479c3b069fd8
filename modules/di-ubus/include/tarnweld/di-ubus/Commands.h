/*
 * Declares the path of a device command from its text to a request on the system bus.
 * CommandSender takes a command and a value, has a payload builder made by its factory, and hands
 * a UbusCommand to an IUbusCommandSender, which brings back the reply text. An absent payload
 * stops a command before sending, while an absent reply means that sending failed or timed out.
 * Access rules per configuration are kept apart from this, as plain data with a default.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "tarnweld/base/Exception.h"
#include "tarnweld/core/LogClientProxy.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

// Zero is the identifier a default-constructed UbusCommand holds, so a command nobody filled in
// reads as unknown and not as a real action.
enum UbusCommandID : std::uint32_t {
    UNKNOWN_COMMAND = 0,
    SET_OPTIONS = 1,
    SET_CONFIG = 2,
    DROP_CONFIG = 3,
    SET_GPIOVAL = 4,
    SET_GPIODIR = 5,
    SET_LED = 6,
};

// The word's identifier; UNKNOWN_COMMAND for anything but the six words.
UbusCommandID GetCommandID(const std::string& word);

struct UbusCommand {
    UbusCommandID id = UNKNOWN_COMMAND;
    std::string argument;
    std::vector<std::string> payload;
};

// The numbers rise with the rights granted, so inserting or reordering values would upset any
// comparison by rank.
enum class AccessRule : int { NONE = 0, READ_ONLY = 1, READ_WRITE = 2 };

class CommandAccessRules {
public:
    CommandAccessRules() = default;
    // The table is taken by value and moved into place, so a caller that passes a temporary pays
    // for no copy.
    CommandAccessRules(AccessRule defaultRule, std::map<std::string, AccessRule> rules)
        : default_(defaultRule), rules_(std::move(rules))
    {
    }
    // Throws Exception("CommandAccessRules", ...) for a word not in the table.
    static AccessRule GetAccessRuleFromStr(const std::string& word);
    bool CheckAccess(const std::string& config, AccessRule required) const;
    // Compares the stored rules, not their effect: an entry that merely repeats the default makes
    // two sets unequal.
    bool operator==(const CommandAccessRules& other) const
    {
        return default_ == other.default_ && rules_ == other.rules_;
    }

private:
    // Without configuration the default is reading only, with an empty table.
    AccessRule default_ = AccessRule::READ_ONLY;
    std::map<std::string, AccessRule> rules_;
};

// Reads the "uci_commands" object; throws InvalidConfigException("AccessRulesLoader", ...).
CommandAccessRules AccessRulesLoader(const rapidjson::Value& value);

// Source and message are fixed, so the exception does not reveal which text failed to parse; a
// catcher that wants to log it must still have it at hand.
class CommandParseException : public Exception {
public:
    CommandParseException() : Exception("Command Payload Builder", "Bad parse") {}
};

class IPayloadBuilder {
public:
    // Builders are owned and destroyed through pointers to this interface, so the destructor has
    // to be virtual.
    virtual ~IPayloadBuilder() = default;
    // Absent: the command is refused and not sent.
    virtual std::optional<std::vector<std::string>> GetCommandPayload() = 0;
};

class PayloadBuilderSetOptions : public IPayloadBuilder, public Log::LogClientProxy {
public:
    PayloadBuilderSetOptions(std::string config, std::string text);
    std::optional<std::vector<std::string>> GetCommandPayload() override;

private:
    std::string config_;
    std::string text_;
};

class PayloadBuilderSetConfig : public IPayloadBuilder, public Log::LogClientProxy {
public:
    PayloadBuilderSetConfig(std::string config, std::string text);
    std::optional<std::vector<std::string>> GetCommandPayload() override;

private:
    std::string config_;
    std::string text_;
};

class PayloadBuilderDropConfig : public IPayloadBuilder {
public:
    // An empty list, not an absent one: dropping needs no values, yet the command must still be
    // sent. Returning nullopt here would refuse it.
    std::optional<std::vector<std::string>> GetCommandPayload() override { return std::vector<std::string>{}; }
};

class PayloadBuilderSetGPIO : public IPayloadBuilder, public Log::LogClientProxy {
public:
    // One builder covers the three commands that take a name and a value; the kind tells them
    // apart.
    enum class Kind { VALUE, DIRECTION, LED };
    PayloadBuilderSetGPIO(Kind kind, std::string name, std::string value);
    std::optional<std::vector<std::string>> GetCommandPayload() override;

private:
    Kind kind_;
    std::string name_;
    std::string value_;
};

using TPayloadBuilderFactory =
    std::function<std::unique_ptr<IPayloadBuilder>(UbusCommandID, const std::string&, const std::string&)>;

// The builder for the identifier; null for an unknown identifier. Builders
// that log share the given client (none: each opens its own when it logs).
std::unique_ptr<IPayloadBuilder> GetCommandPayloadBuilder(UbusCommandID id, const std::string& argument,
                                                          const std::string& value,
                                                          const std::shared_ptr<Log::LogClient>& client = nullptr);

class IUbusCommandSender {
public:
    virtual ~IUbusCommandSender() = default;
    virtual void InitCommunication() = 0;
    virtual void CleanupCommunication() = 0;
    virtual void SetAwaitReplyTimeout(int ms) = 0;
    // The reply text; none when the request could not be sent or no reply came in time.
    virtual std::optional<std::string> SendCommand(const UbusCommand& command) = 0;
};

// The mutex member makes this class neither copyable nor movable, so owners hold it in place or
// through a pointer.
class CommandSender {
public:
    CommandSender(std::shared_ptr<IUbusCommandSender> sender, TPayloadBuilderFactory factory);

    void Connect();
    void Cleanup();
    std::optional<std::string> SendCommand(const std::string& command, const std::string& value);
    static std::pair<UbusCommandID, std::string> SplitCommandAndArg(const std::string& command);
    std::optional<std::string> SendUbusCommand(UbusCommandID id, const std::string& argument,
                                               const std::vector<std::string>& payload);

private:
    std::shared_ptr<IUbusCommandSender> sender_;
    // Takes three arguments, while GetCommandPayloadBuilder has a fourth whose default is lost in
    // a function object. It must be wrapped, for example in a lambda that supplies the log client.
    TPayloadBuilderFactory factory_;
    std::mutex mutex_;  // commands come from every device command thread
};

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
