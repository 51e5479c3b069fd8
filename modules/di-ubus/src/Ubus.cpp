/*
 * Runs the gateway's ubus module on two loops and connects them to the rest of the program. The
 * wrapper loop drives UbusLibWrapper on its own thread, and the socket loop receives the multipart
 * messages it sends, logs them and turns uci answers into property updates for the registered
 * handler. Commands take the opposite way, through a command sender to the receiver installed on
 * the bus side. ReadConfig() and the handler registration belong before StartModule(), because the
 * loops read uciEntries_ and handler_ without a lock. StopModule() ends the loops before it closes
 * the shared ZeroMQ context.
 */
#include "tarnweld/di-ubus/Ubus.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tarnweld/di-ubus/UbusLibWrapper.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

using Level = Log::LogLevel;
// The socket loop blocks until a message or the wake-up at the end of the bus
// loop; the bound only guards against a wake-up that never comes.
constexpr std::chrono::milliseconds kSocketPoll{1000};
const char* const kWakeAddress = "inproc://TarnweldUbusWake";

// Gives the text up to the first blank, so "abc def" yields "abc". Without a blank the search
// returns npos and the whole string is kept.
std::string WordOf(const std::string& command)
{
    return command.substr(0, command.find_first_of(" \t\n"));
}

}  // namespace

Ubus::Ubus() : Thread("Ubus"), Log::LogClientProxy("Ubus"), moduleSocketAddress_(kModuleSocketAddress), context_(1) {}

Ubus::~Ubus()
{
    // The socket loop reads handler_ and uciEntries_, so the module is stopped before either is
    // cleared.
    StopModule();
    handler_ = nullptr;
    uciEntries_.clear();
}

void Ubus::ReadConfig(const Config& config)
{
    // The bus side keeps its settings in static storage: start from nothing.
    UbusLibWrapper::ResetConfiguration();
    UbusConfigLoader loader(config);
    if (GetLogClient()) {
        loader.InitializeLogClient(GetLogClient());
    }
    loader.ReadConfig();
    // HandleUciMessage() uses the entry id sent back by the bus side as an index into this vector,
    // so the loader's order must be kept.
    uciEntries_ = loader.ExtractUciEntries();
}

void Ubus::RegisterUciPropertyUpdateHandler(TPropertyUpdateHandler handler)
{
    // The handler is later called on the socket loop thread, not on the caller's thread.
    handler_ = std::move(handler);
}

void Ubus::StartModule()
{
    // The loops dereference the sockets without a check, so the sockets must exist before the
    // thread starts.
    InitSocketCommunication();
    StartThread();
}

void Ubus::InitSocketCommunication()
{
    moduleSocket_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
    // With linger 0, unsent messages are dropped on close and cannot hold up context_.close().
    moduleSocket_->set(zmq::sockopt::linger, 0);
    moduleSocket_->bind(moduleSocketAddress_);
    wakeReceiver_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
    wakeReceiver_->set(zmq::sockopt::linger, 0);
    wakeReceiver_->bind(kWakeAddress);
    // The wake pair lets the wrapper loop interrupt the poll of the socket loop. Each end is used
    // by one loop thread, because a ZeroMQ socket must not be used by two threads at the same
    // time.
    wakeSender_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
    wakeSender_->set(zmq::sockopt::linger, 0);
    wakeSender_->connect(kWakeAddress);
    InitCommandSender();
    // These objects are handed over here, but UbusLibWrapper calls their InitCommunication() later
    // on its own loop thread. It also drops them when its run ends.
    UbusLibWrapper::SetCommunication(std::make_unique<WrapperSocketCommunication>(context_, kModuleSocketAddress));
    UbusLibWrapper::SetCommandReceiver(std::make_unique<UbusCommandSocketReceiver>(context_, kCommandSocketAddress));
}

void Ubus::InitCommandSender()
{
    // The log client is captured by value, so the payload builder does not depend on this object.
    auto client = GetLogClient();
    commandSender_ = std::make_unique<CommandSender>(
        std::make_shared<UbusCommandSocketSender>(context_, kCommandSocketAddress),
        [client](UbusCommandID id, const std::string& argument, const std::string& value) {
            return GetCommandPayloadBuilder(id, argument, value, client);
        });
    commandSender_->Connect();
}

void Ubus::StopModule()
{
    // The exchange lets the first caller do the work. Later calls, such as the one from the
    // destructor, return at once.
    if (stopped_.exchange(true)) {
        return;
    }
    running_ = false;
    UbusLibWrapper::CloseUbusWrapper();
    {
        // ThreadMain() tests running_ while holding this mutex. Taking it here means that thread
        // is either already waiting or has yet to test the flag, so the notification cannot fall
        // between its test and its wait.
        std::lock_guard<std::mutex> guard(stopMutex_);
        stopRequested_.notify_all();
    }
    CancelThread();
    if (commandSender_) {
        commandSender_->Cleanup();
    }
    // Closing the context blocks until its sockets are closed, which is why the loops and the
    // command sender come first. A signal can interrupt the call with EINTR, and then it is simply
    // repeated.
    for (;;) {
        try {
            context_.close();
            break;
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

void Ubus::ThreadMain()
{
    SignalThreadStarted();
    std::thread socketLoop([this] { SocketLoop(); });
    std::thread wrapperLoop([this] { UbusWrapperLoop(); });
    {
        // Waits for the stop instead of waking every millisecond.
        std::unique_lock<std::mutex> lock(stopMutex_);
        // The timeout re-tests IsThreadAlive() once a second, because StopModule() notifies before
        // it calls CancelThread() and no notification follows that call.
        while (IsThreadAlive() && running_) {
            stopRequested_.wait_for(lock, std::chrono::milliseconds(1000));
        }
    }
    // The wrapper loop has to end first, since the socket loop does not return until
    // wrapperFinished_ is set. Once both are joined, no other thread uses wakeSender_ and it can
    // be closed here.
    wrapperLoop.join();
    socketLoop.join();
    wakeSender_->close();
}

void Ubus::UbusWrapperLoop()
{
    Log("Starting ubus wrapper", Level::DEBUG);
    // Two flags are needed: wrapperRunning_ is false both before the start and after the end, and
    // wrapperFinished_ tells the two apart. Without it, an early stop could end the socket loop
    // before the wrapper has sent anything.
    wrapperRunning_ = true;
    try {
        UbusLibWrapper::RunUbusWrapper();
    } catch (const std::exception& error) {
        Log(error.what(), Level::ERROR);
    }
    // Reached after an exception as well, so the socket loop can still end. Both flags are set
    // before the wake-up goes out, so the woken loop finds its exit condition met if running_ is
    // already false.
    wrapperRunning_ = false;
    wrapperFinished_ = true;
    wakeSender_->send(zmq::str_buffer(""), zmq::send_flags::dontwait);
    Log("Ubus wrapper done running", Level::DEBUG);
}

void Ubus::SocketLoop()
{
    for (;;) {
        // If the wrapper ends by itself while running_ is still true, the loop goes on polling
        // until StopModule() is called.
        if (!running_ && !wrapperRunning_ && wrapperFinished_) {
            // Drain what the bus side sent before it ended, then close.
            try {
                while (moduleSocket_->handle() != nullptr && (moduleSocket_->get(zmq::sockopt::events) & ZMQ_POLLIN)) {
                    ReceiveUbusMessage();
                }
            } catch (const zmq::error_t&) {
            }
            try {
                moduleSocket_->unbind(moduleSocketAddress_);
            } catch (const zmq::error_t&) {
            }
            moduleSocket_->close();
            wakeReceiver_->close();
            return;
        }
        try {
            zmq::pollitem_t items[] = {{moduleSocket_->handle(), 0, ZMQ_POLLIN, 0},
                                       {wakeReceiver_->handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, kSocketPoll);
            if (items[0].revents & ZMQ_POLLIN) {
                ReceiveUbusMessage();
            }
            // The frame is taken off the socket so that the next poll does not return for it
            // again. The exit condition is then tested at the top of the loop.
            if (items[1].revents & ZMQ_POLLIN) {
                zmq::message_t wake;
                (void)wakeReceiver_->recv(wake, zmq::recv_flags::dontwait);
            }
        } catch (const std::exception& error) {
            Log(error.what(), Level::ERROR);
        }
    }
}

void Ubus::ReceiveUbusMessage()
{
    std::vector<std::string> parts;
    for (;;) {
        zmq::message_t message;
        // The first part is read without waiting, so an empty socket returns at once. ZeroMQ
        // delivers a multipart message as a whole, so the blocking reads for the remaining parts
        // find them already there.
        const auto received =
            moduleSocket_->recv(message, parts.empty() ? zmq::recv_flags::dontwait : zmq::recv_flags::none);
        if (!received) {
            if (parts.empty()) {
                return;
            }
            break;
        }
        // Built from pointer and length, because the code, source and id parts are binary and may
        // contain zero bytes.
        parts.emplace_back(static_cast<const char*>(message.data()), message.size());
        if (!message.more()) {
            break;
        }
    }
    // Part 0 is the message code as four bytes in host order, which works because both ends live
    // in the same process.
    if (parts.empty() || parts[0].size() != 4) {
        Log("Invalid Ubus message: no message code", Level::ERROR);
        return;
    }
    ProcessUbusMessage(static_cast<eMessageCode>(ReadHostUint32(parts[0])), parts);
}

void Ubus::ProcessUbusMessage(eMessageCode code, const std::vector<std::string>& parts)
{
    // The part counts include the code itself. A notification carries path, method and payload
    // after it, which makes four, and an event carries type and payload, which makes three.
    switch (code) {
    case READY:
        Log("Ubus Wrapper is ready", Level::DEBUG);
        break;
    case CONNECTED:
        Log("Succesfully connected to ubus", Level::INFO);
        break;
    case DISCONNECTED:
        Log("Disconnected from ubus, attempting to reconnect", Level::ERROR);
        break;
    case LOG:
        HandleLogMessage(parts);
        break;
    case DATA:
        // A data message holds the code, a four-byte source, a one-byte entry id and the JSON
        // answer. The last two are checked in HandleUciMessage().
        if (parts.size() < 2 || parts[1].size() != 4) {
            Log("Invalid ubus message: wrong format", Level::ERROR);
        } else if (ReadHostUint32(parts[1]) != SOURCE_UCI) {
            Log("Invalid ubus message: unrecognized source", Level::ERROR);
        } else {
            HandleUciMessage(parts);
        }
        break;
    case NOTIFICATION:
        if (parts.size() != 4) {
            Log("Invalid Ubus message (notification): wrong length", Level::ERROR);
        } else {
            Log("Received ubus notification from: '" + parts[1] + "'. Method: '" + parts[2] +
                    "'. Payload: " + RedactSecrets(parts[3]),
                Level::INFO);
        }
        break;
    case EVENT:
        if (parts.size() != 3) {
            Log("Invalid Ubus message (event): wrong length", Level::ERROR);
        } else {
            Log("Received ubus event of type: '" + parts[1] + "'. Payload: " + RedactSecrets(parts[2]), Level::INFO);
        }
        break;
    case RESERVED:
        break;
    default:
        Log("Invalid ubus message: unrecognized code", Level::ERROR);
        break;
    }
}

void Ubus::HandleLogMessage(const std::vector<std::string>& parts)
{
    if (parts.size() != 3) {
        Log("Invalid Ubus message (log): wrong length", Level::ERROR);
        return;
    }
    // A level part of the wrong size becomes a value meant for the default case, so the text is
    // still logged instead of being lost.
    const std::uint32_t level = parts[1].size() == 4 ? ReadHostUint32(parts[1]) : 0xFFFFFFFFu;
    switch (level) {
    case LOG_DEBUG:
        Log(parts[2], Level::DEBUG);
        break;
    case LOG_INFO:
        Log(parts[2], Level::INFO);
        break;
    case LOG_WARN:
        Log(parts[2], Level::WARN);
        break;
    case LOG_ERROR:
        Log(parts[2], Level::ERROR);
        break;
    case LOG_FATAL:
        Log(parts[2], Level::FATAL);
        break;
    default:
        Log("Unrecognized log level. Log Message: " + parts[2], Level::ERROR);
        break;
    }
}

void Ubus::HandleUciMessage(const std::vector<std::string>& parts)
{
    if (parts.size() != 4 || parts[2].size() != 1) {
        Log("Invalid ubus message: wrong format", Level::ERROR);
        return;
    }
    rapidjson::Document answer;
    answer.Parse(parts[3].c_str(), parts[3].size());
    if (answer.HasParseError()) {
        Log("Invalid uci message: json not parsed properly", Level::ERROR);
        return;
    }
    // The cast keeps ids above 127 positive where char is signed: byte 0xC8 becomes 200, not -56.
    const auto entryId = static_cast<std::uint8_t>(parts[2][0]);
    if (entryId >= uciEntries_.size()) {
        Log("Invalid uci message: unknown Entry Id", Level::ERROR);
        return;
    }
    const UciConfigEntry& entry = uciEntries_[entryId];
    LogUciMessage(entry, parts[3]);
    if (!answer.IsObject()) {
        Log("Invalid uci message: invalid json format", Level::ERROR);
        return;
    }
    // The shape of the answer follows from what the entry selects. A single option answers
    // {"value":"static"}, one section answers {"values":{"proto":"static"}}, and a wider selection
    // answers {"values":{"lan":{"proto":"static"}}} with one object for each section.
    if (!entry.option.empty()) {
        const auto value = answer.FindMember("value");
        if (value == answer.MemberEnd()) {
            Log("Invalid uci message: invalid json format", Level::ERROR);
            return;
        }
        // The empty strings make UpdateUciOption() and GetPropertyName() fall back to the option,
        // section and type of the entry.
        UpdateUciOption(entry, value->value, "", "", "");
        return;
    }
    const auto values = answer.FindMember("values");
    if (values == answer.MemberEnd()) {
        Log("Invalid uci message: invalid json format", Level::ERROR);
        return;
    }
    if (!entry.section.empty()) {
        UpdateUciSection(entry, values->value);
    } else if (values->value.IsObject()) {
        for (const auto& section : values->value.GetObject()) {
            UpdateUciSection(entry, section.value);
        }
    }
}

void Ubus::LogUciMessage(const UciConfigEntry& entry, const std::string& json)
{
    std::string text = "Received ubus message with uci payload:  " + RedactSecrets(json) +
                       "\nCorresponding uci config entry:  Config: " + entry.config;
    if (!entry.section.empty()) {
        text += ", Section: " + entry.section;
    }
    // For a section selected by index the type is already part of the section text, as in
    // "@rule[2]".
    if (!entry.type.empty() && !entry.IsIndexSelected()) {
        text += ", Type: " + entry.type;
    }
    if (!entry.option.empty()) {
        text += ", Option: " + entry.option;
    }
    Log(text, Level::DEBUG);
}

void Ubus::UpdateUciSection(const UciConfigEntry& entry, const rapidjson::Value& section)
{
    if (!section.IsObject()) {
        return;
    }
    // What the entry fixes takes precedence, and the answer's metadata fills the gaps. An
    // anonymous section of type "rule" with ".index" 2 is named "@rule[2]", while a named one uses
    // its ".name". If neither can be determined the name stays empty, and the property then gets
    // no section prefix.
    std::string type = entry.type;
    if (type.empty() && section.HasMember(".type") && section[".type"].IsString()) {
        type = section[".type"].GetString();
    }
    std::string name = entry.section;
    if (name.empty()) {
        const auto anonymous = section.FindMember(".anonymous");
        if (anonymous != section.MemberEnd()) {
            const bool isAnonymous = anonymous->value.IsBool() && anonymous->value.GetBool();
            if (isAnonymous) {
                const auto index = section.FindMember(".index");
                if (index != section.MemberEnd() && index->value.IsInt64() && !type.empty()) {
                    name = "@" + type + "[" + std::to_string(index->value.GetInt64()) + "]";
                }
            } else if (section.HasMember(".name") && section[".name"].IsString()) {
                name = section[".name"].GetString();
            }
        }
    }
    for (const auto& member : section.GetObject()) {
        const std::string option(member.name.GetString(), member.name.GetStringLength());
        // Members starting with a dot, such as ".type" or ".index", are uci metadata and not
        // options.
        if (!option.empty() && option[0] == '.') {
            continue;
        }
        UpdateUciOption(entry, member.value, option, name, type);
    }
}

void Ubus::UpdateUciOption(const UciConfigEntry& entry, const rapidjson::Value& value, const std::string& option,
                           const std::string& section, const std::string& type)
{
    const std::string optionName = entry.option.empty() ? option : entry.option;
    if (optionName.empty()) {
        Log("Invalid uci message: cannot determine property name", Level::ERROR);
        return;
    }
    // The whitelist is tested with the uci option name, before an alias is applied.
    if (!entry.IsWhitelisted(optionName)) {
        return;
    }
    const std::string name = entry.GetPropertyName(optionName, section, type);
    // An empty name means that the alias map suppresses this option.
    if (name.empty()) {
        return;
    }
    std::string text;
    // A list option arrives as an array and is passed on as JSON text, for example ["a","b"].
    // Other JSON types leave the text empty, and an empty text causes no update.
    if (value.IsString()) {
        text.assign(value.GetString(), value.GetStringLength());
    } else if (value.IsArray()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        text.assign(buffer.GetString(), buffer.GetSize());
    }
    if (text.empty()) {
        return;
    }
    // The test uses the uci name, so an alias does not change the outcome. The handler still
    // learns that the property exists.
    if (IsSecretOptionName(optionName)) {
        text = kRedacted;  // a secret never leaves the gateway
    }
    if (handler_) {
        handler_(name, text, entry.IsAttribute() ? ATTRIBUTE : STATE);
    }
}

void Ubus::HandleCommand(const std::string& command, const std::string& payload)
{
    // The payload may carry secrets (a whole configuration): only its length is logged.
    Log("Received command <" + command + "> with payload of " + std::to_string(payload.size()) + " bytes",
        Level::DEBUG);
    std::string result = "Command <" + command + "> result: ";
    if (running_ && commandSender_) {
        const auto reply = commandSender_->SendCommand(command, payload);
        if (reply) {
            // A missing reply has two causes, and the first word of the command tells them apart:
            // a known command failed on its way, an unknown one was never a valid request.
            result += *reply;
        } else if (GetCommandID(WordOf(command)) != UNKNOWN_COMMAND) {
            result += "failure, no command result received";
        } else {
            result += "Unknown command";
        }
    }
    Log(result, Level::INFO);
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
