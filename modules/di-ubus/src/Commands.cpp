/*
 * Turns a textual command such as "set_led green" plus a value into a checked JSON payload and
 * passes it to the command channel. CommandSender splits the text into a command id and an
 * argument, asks its factory for the matching payload builder, and sends only if the builder
 * accepts the value. Each builder reports bad input as an empty optional, which SendCommand hands
 * on to its caller. The access rules are a separate part: they are loaded from JSON and answer
 * whether a configuration may be read or written.
 */
#include "tarnweld/di-ubus/Commands.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdlib>

#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UciParser.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

using Level = Log::LogLevel;
const char* const kParserLogName = "Ubus : Command Parser";

// Built on first use, which C++ makes thread-safe, and not changed afterwards. Words match
// exactly, case included.
const std::map<std::string, UbusCommandID>& CommandWords()
{
    static const std::map<std::string, UbusCommandID> words = {
        {"set_options", SET_OPTIONS}, {"set_config", SET_CONFIG},   {"drop_config", DROP_CONFIG},
        {"set_gpioval", SET_GPIOVAL}, {"set_gpiodir", SET_GPIODIR}, {"set_led", SET_LED},
    };
    return words;
}

// A carriage return is not a separator, so it stays part of the word or argument it follows.
bool IsSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

std::string Compact(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Copies the characters into the allocator, so the value does not depend on the lifetime of the
// string passed in.
rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A null client leaves the proxy as it was constructed.
void ShareClient(Log::LogClientProxy& proxy, const std::shared_ptr<Log::LogClient>& client)
{
    if (client) {
        proxy.InitializeLogClient(client);
    }
}

}  // namespace

UbusCommandID GetCommandID(const std::string& word)
{
    const auto found = CommandWords().find(word);
    return found == CommandWords().end() ? UNKNOWN_COMMAND : found->second;
}

// Any other word, the empty one and other letter case included, throws.
AccessRule CommandAccessRules::GetAccessRuleFromStr(const std::string& word)
{
    if (word == "none" || word == "-") {
        return AccessRule::NONE;
    }
    if (word == "read-only" || word == "r") {
        return AccessRule::READ_ONLY;
    }
    if (word == "read-write" || word == "rw") {
        return AccessRule::READ_WRITE;
    }
    throw Exception("CommandAccessRules", "Invalid access rule");
}

// The comparison of numbers relies on AccessRule being declared from the least right to the
// greatest. A configuration with the rule "rw" then also passes a READ_ONLY check, and one without
// a rule of its own is judged by default_.
bool CommandAccessRules::CheckAccess(const std::string& config, AccessRule required) const
{
    const auto found = rules_.find(config);
    const AccessRule rule = found == rules_.end() ? default_ : found->second;
    return static_cast<int>(rule) >= static_cast<int>(required);
}

// A value that is not an object yields read-only access for every configuration. A default_access
// that is not a string leaves that default in place, whereas a rule that is not a string is
// refused.
CommandAccessRules AccessRulesLoader(const rapidjson::Value& value)
{
    // Rewraps the error of the word lookup so that callers see a bad rule as a configuration
    // error.
    const auto rule = [](const std::string& word) {
        try {
            return CommandAccessRules::GetAccessRuleFromStr(word);
        } catch (const Exception&) {
            throw InvalidConfigException("AccessRulesLoader", "Invalid access rule");
        }
    };
    AccessRule defaultRule = AccessRule::READ_ONLY;
    std::map<std::string, AccessRule> rules;
    if (value.IsObject()) {
        const auto defaultAccess = value.FindMember("default_access");
        if (defaultAccess != value.MemberEnd() && defaultAccess->value.IsString()) {
            defaultRule = rule(defaultAccess->value.GetString());
        }
        const auto members = value.FindMember("rules");
        if (members != value.MemberEnd() && members->value.IsObject()) {
            for (const auto& member : members->value.GetObject()) {
                if (!member.value.IsString()) {
                    throw InvalidConfigException("AccessRulesLoader", "Invalid access rule format");
                }
                // Assignment means that the last rule wins if a configuration is named twice.
                rules[member.name.GetString()] = rule(member.value.GetString());
            }
        }
    }
    return CommandAccessRules(defaultRule, rules);
}

PayloadBuilderSetOptions::PayloadBuilderSetOptions(std::string config, std::string text)
    : Log::LogClientProxy(kParserLogName), config_(std::move(config)), text_(std::move(text))
{
}

// Gives a single part. With the config "network", the text
// {"config":"x","section":"lan","values":{"proto":"dhcp"}} becomes
// {"section":"lan","values":{"proto":"dhcp"},"config":"network"}.
std::optional<std::vector<std::string>> PayloadBuilderSetOptions::GetCommandPayload()
{
    rapidjson::Document document;
    document.Parse(text_.c_str(), text_.size());
    // The order of the tests matters: HasMember needs an object and the subscript needs an
    // existing member, so the chain must stop at the first failure.
    const bool valid = !document.HasParseError() && document.IsObject() && document.HasMember("section") &&
                       document.HasMember("values") && document["values"].IsObject();
    if (!valid) {
        Log("Failed to parse received command JSON Data", Level::ERROR);
        return std::nullopt;
    }
    // The configuration that the access rules checked is the one changed:
    // whatever "config" the payload carried is replaced by the argument.
    while (document.HasMember("config")) {
        // Each call removes one member, and a parsed object may hold the same key several times,
        // hence the loop.
        document.EraseMember("config");
    }
    document.AddMember("config", Text(config_, document.GetAllocator()), document.GetAllocator());
    return std::vector<std::string>{Compact(document)};
}

PayloadBuilderSetConfig::PayloadBuilderSetConfig(std::string config, std::string text)
    : Log::LogClientProxy(kParserLogName), config_(std::move(config)), text_(std::move(text))
{
}

// Gives one part per UCI section. For the config "system", a section "config led a" with "option x
// 1" becomes {"config":"system","type":"led","name":"a","values":{"x":"1"}}.
std::optional<std::vector<std::string>> PayloadBuilderSetConfig::GetCommandPayload()
{
    if (config_.empty()) {
        return std::nullopt;
    }
    std::vector<ParsedUCISection> sections;
    try {
        sections = UCIParser().TryParseUCI(text_);
    } catch (const BadUCIParseException& error) {
        // A single parse error rejects the whole text, so no part of a broken configuration is
        // sent.
        Log(error.what(), Level::ERROR);
        return std::nullopt;
    }
    std::vector<std::string> payload;
    for (const auto& section : sections) {
        rapidjson::Document document;
        document.SetObject();
        auto& allocator = document.GetAllocator();
        document.AddMember("config", Text(config_, allocator), allocator);
        document.AddMember("type", Text(section.type, allocator), allocator);
        // An unnamed section gets no "name" member at all rather than an empty one.
        if (!section.name.empty()) {
            document.AddMember("name", Text(section.name, allocator), allocator);
        }
        rapidjson::Value values;
        // The section's values live in the allocator of their own document, so they need a deep
        // copy into this one before they can become a member.
        values.CopyFrom(*section.values, allocator);
        document.AddMember("values", values, allocator);
        payload.push_back(Compact(document));
    }
    return payload;
}

PayloadBuilderSetGPIO::PayloadBuilderSetGPIO(Kind kind, std::string name, std::string value)
    : Log::LogClientProxy(kParserLogName), kind_(kind), name_(std::move(name)), value_(std::move(value))
{
}

// An LED gives a "led" name with a number, a GPIO gives a "gpio" name with a boolean under "value"
// or "direction". A bad value is thrown and caught within this method, so the caller sees just an
// empty optional.
std::optional<std::vector<std::string>> PayloadBuilderSetGPIO::GetCommandPayload()
{
    if (name_.empty()) {
        return std::nullopt;
    }
    try {
        rapidjson::Document document;
        document.SetObject();
        auto& allocator = document.GetAllocator();
        if (kind_ == Kind::LED) {
            // Like a standard string-to-unsigned conversion: leading blanks
            // and trailing characters are ignored; a sign is not a number here.
            const char* begin = value_.c_str();
            while (*begin == ' ' || *begin == '\t' || *begin == '\n') {
                ++begin;
            }
            if (*begin < '0' || *begin > '9') {
                throw CommandParseException();
            }
            // strtoul leaves errno alone on success, so an older error would otherwise be taken
            // for an overflow.
            errno = 0;
            const unsigned long number = std::strtoul(begin, nullptr, 10);
            // The range is 0 to 255: " 128abc" gives 128, while "256", "-1" and an empty text are
            // refused.
            if (errno != 0 || number > 255) {
                throw CommandParseException();
            }
            document.AddMember("led", Text(name_, allocator), allocator);
            document.AddMember("value", static_cast<unsigned>(number), allocator);
        } else {
            // Only the four exact words are accepted; "TRUE" or "on" is refused.
            bool flag = false;
            if (value_ == "true" || value_ == "1") {
                flag = true;
            } else if (value_ != "false" && value_ != "0") {
                throw CommandParseException();
            }
            document.AddMember("gpio", Text(name_, allocator), allocator);
            // StringRef stores the pointer without copying, which is fine for literals because
            // they live as long as the program.
            document.AddMember(rapidjson::StringRef(kind_ == Kind::VALUE ? "value" : "direction"), flag, allocator);
        }
        return std::vector<std::string>{Compact(document)};
    } catch (const CommandParseException&) {
        return std::nullopt;
    }
}

std::unique_ptr<IPayloadBuilder> GetCommandPayloadBuilder(UbusCommandID id, const std::string& argument,
                                                          const std::string& value,
                                                          const std::shared_ptr<Log::LogClient>& client)
{
    switch (id) {
    case SET_OPTIONS: {
        auto builder = std::make_unique<PayloadBuilderSetOptions>(argument, value);
        ShareClient(*builder, client);
        return builder;
    }
    case SET_CONFIG: {
        auto builder = std::make_unique<PayloadBuilderSetConfig>(argument, value);
        ShareClient(*builder, client);
        return builder;
    }
    case DROP_CONFIG:
        // This builder gets no argument because SendUbusCommand carries the argument beside the
        // payload.
        return std::make_unique<PayloadBuilderDropConfig>();
    case SET_GPIOVAL:
    case SET_GPIODIR:
    case SET_LED: {
        const auto kind = id == SET_GPIOVAL   ? PayloadBuilderSetGPIO::Kind::VALUE
                          : id == SET_GPIODIR ? PayloadBuilderSetGPIO::Kind::DIRECTION
                                              : PayloadBuilderSetGPIO::Kind::LED;
        auto builder = std::make_unique<PayloadBuilderSetGPIO>(kind, argument, value);
        ShareClient(*builder, client);
        return builder;
    }
    default:
        // A null builder is how SendCommand learns that the command word is unknown.
        return nullptr;
    }
}

// Neither the sender nor the factory is tested before use, so both must be set.
CommandSender::CommandSender(std::shared_ptr<IUbusCommandSender> sender, TPayloadBuilderFactory factory)
    : sender_(std::move(sender)), factory_(std::move(factory))
{
}

void CommandSender::Connect()
{
    std::lock_guard<std::mutex> guard(mutex_);
    sender_->InitCommunication();
}

void CommandSender::Cleanup()
{
    std::lock_guard<std::mutex> guard(mutex_);
    sender_->CleanupCommunication();
}

// "set_led  green" gives SET_LED and "green"; a lone "set_config" gives an empty argument. Blanks
// at the end stay in the argument, and a blank at the start makes the word empty and so the
// command unknown.
std::pair<UbusCommandID, std::string> CommandSender::SplitCommandAndArg(const std::string& command)
{
    std::size_t end = 0;
    while (end < command.size() && !IsSeparator(command[end])) {
        ++end;
    }
    const UbusCommandID id = GetCommandID(command.substr(0, end));
    std::size_t argument = end;
    while (argument < command.size() && IsSeparator(command[argument])) {
        ++argument;
    }
    return {id, command.substr(argument)};
}

// The payload is built before the mutex is taken, so parsing a long text does not hold up other
// senders. An empty result can mean an unknown command, a refused value or no answer from the
// sender.
std::optional<std::string> CommandSender::SendCommand(const std::string& command, const std::string& value)
{
    const auto [id, argument] = SplitCommandAndArg(command);
    const auto builder = factory_(id, argument, value);
    if (!builder) {
        return std::nullopt;
    }
    const auto payload = builder->GetCommandPayload();
    if (!payload) {
        return std::nullopt;
    }
    return SendUbusCommand(id, argument, *payload);
}

std::optional<std::string> CommandSender::SendUbusCommand(UbusCommandID id, const std::string& argument,
                                                          const std::vector<std::string>& payload)
{
    // Held for the whole exchange, so the commands of two threads cannot interleave on the one
    // sender. Connect and Cleanup wait for it as well.
    std::lock_guard<std::mutex> guard(mutex_);
    return sender_->SendCommand(UbusCommand{id, argument, payload});
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
