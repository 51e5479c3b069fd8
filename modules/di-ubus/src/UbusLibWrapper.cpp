/*
 * Runs the bus side of the module as a single event loop with static state. Timers and bus
 * callbacks drive it: it connects and reconnects, keeps subscriptions alive, fetches uci values at
 * the start and after each reported change, and forwards results through iCommunication. A further
 * timer takes commands from iCommandReceiver, checks their access rights, runs them as bus calls
 * and answers them. Settings and both communication objects must be in place before
 * RunUbusWrapper(), which blocks until the loop ends and then releases them. CloseUbusWrapper() is
 * the entry meant for another thread.
 */
#include "tarnweld/di-ubus/UbusLibWrapper.h"

#include <pthread.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mutex>
#include <regex>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

// The command poller also looks for a stop request, so this interval affects both how quickly a
// command is picked up and how quickly a missed stop is noticed.
constexpr int kCommandPollMs = 50;
constexpr int kInitialPollMs = 2000;
constexpr int kUciGetTimeoutMs = 2000;
// Kept short because the loop handles no other timer or message while a command call waits.
constexpr int kCommandCallTimeoutMs = 200;
constexpr int kReconnectAfterLossMs = 1000;
constexpr int kResubscribeMs = 1000;
const char* const kDefaultObjectName = "Tarnweld";

std::string gObjectName = kDefaultObjectName;
// Limits the warning to one for each outage. It is cleared by a successful connection and at the
// start of a run.
bool gConnectFailureReported = false;
// Stays set until ResetConfiguration() clears it, so a run started after a close without a reset
// ends right after its setup.
std::atomic<bool> gCloseRequested{false};
// Guards UbusLibWrapper::iBus while the loop thread creates or releases it:
// CloseUbusWrapper reaches the bus from another thread.
std::mutex gBusMutex;

// The string member of a JSON object text (empty when there is none).
std::string StringOf(const std::string& json, const char* name)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        return {};
    }
    const auto member = document.FindMember(name);
    return member != document.MemberEnd() && member->value.IsString() ? member->value.GetString() : std::string();
}

IBus& TheBus()
{
    // Valid between the creation of the bus in RunUbusWrapper() and its release in
    // FreeUbusWrapper(). Outside that span the pointer is null.
    return *UbusLibWrapper::Bus();
}

bool LoopCancelling()
{
    // Handlers ask this before they arm a timer again, so that a loop about to end gets no new
    // work. The null test comes first because TheBus() dereferences the pointer.
    return gCloseRequested.load() || (UbusLibWrapper::Bus() != nullptr && TheBus().Ending());
}

void Arm(BusTimer timer, int milliseconds)
{
    TheBus().ArmTimer(timer, milliseconds);
}

}  // namespace

// One subscription of notifications from a bus object.
struct UbusSubscription {
    explicit UbusSubscription(const std::string& objectPath) : path(objectPath) {}

    // report: a failure is logged (retries are quiet).
    int Subscribe(bool report = true);

    std::string path;
    // Reset when the bus object disappears and on each new connection, so that a later pass knows
    // what to subscribe again.
    bool subscribed = false;
    // Patterns for method names, of which one match is enough. With an empty set, notifications
    // from this path are not forwarded to the module.
    std::set<std::string> filters;
};

std::unique_ptr<UbusLibWrapper> UbusLibWrapper::gWrapper;
std::unique_ptr<IBus> UbusLibWrapper::iBus;
std::unique_ptr<IWrapperCommunicationInterface> UbusLibWrapper::iCommunication;
std::unique_ptr<IUbusCommandReceiver> UbusLibWrapper::iCommandReceiver;
// Holds one subscription for each object path. Entries stay in the map when a subscription fails,
// which is what makes a later retry possible.
std::map<std::string, std::unique_ptr<UbusSubscription>> UbusLibWrapper::iUbusSubscriptionMap;
std::vector<UciPollerEntry> UbusLibWrapper::iUciEntries;
// Names of changed configurations, collected until the ResendConfig timer fires. As a set it
// merges repeated changes.
std::set<std::string> UbusLibWrapper::iChangedConfigs;
// Used once: InitUbus() turns it into subscriptions on the first connection and then drops it.
std::unique_ptr<std::vector<SubscriberInitEntry>> UbusLibWrapper::iUbusSubscribersInitializer;
std::unique_ptr<std::vector<std::string>> UbusLibWrapper::iUbusListeners;
std::unique_ptr<CommandAccessRules> UbusLibWrapper::iCommandAccessRules;
std::string UbusLibWrapper::iUbusObjectPath = kDefaultObjectName;
std::string UbusLibWrapper::iUbusSocketPath;
std::uint64_t UbusLibWrapper::iUbusReconnectPeriod = 1000;
std::atomic<bool> UbusLibWrapper::iUbusConnected{false};
// True once the first connection has filled the subscription map. Later connections then subscribe
// what is in the map instead of building it again.
std::atomic<bool> UbusLibWrapper::iInitialized{false};
std::atomic<bool> UbusLibWrapper::iUbusObjectExists{false};

int UbusSubscription::Subscribe(bool report)
{
    // No retry is armed here, because UbusConnectHandler() subscribes the whole map once a
    // connection exists.
    if (!UbusLibWrapper::IsConnected()) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    const int status = TheBus().Subscribe(path);
    if (status != 0) {
        if (report) {
            UbusLibWrapper::SendLog("Failed to subscribe to: " + path + ". Ubus strerror: " + BusStatusText(status),
                                    LOG_WARN);
        }
        // One timer serves the whole map: when it fires, ResubscribeHandler() goes through all
        // subscriptions that are still missing.
        if (!LoopCancelling()) {
            Arm(BusTimer::Resubscribe, kResubscribeMs);
        }
        return status;
    }
    subscribed = true;
    return 0;
}

// The bus operations of the commands (on the loop thread). Each waits at most
// kCommandCallTimeoutMs.
namespace {

// The writer escapes the name, so quotes or backslashes in it cannot break the message. For
// "network" the result is {"config":"network"}.
std::string ConfigMessage(const std::string& config)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("config");
    writer.String(config.c_str(), static_cast<rapidjson::SizeType>(config.size()));
    writer.EndObject();
    return text.GetString();
}

int InvokeUci(const char* method, const std::string& json)
{
    // The null answer pointer says that just the status is wanted.
    return TheBus().Invoke("uci", method, json, kCommandCallTimeoutMs, nullptr);
}

int DropUciConfig(const std::string& config)
{
    std::string message = ConfigMessage(config);
    // Inserts before the closing brace, which is the last character: {"config":"network"} becomes
    // {"config":"network","match":{}}. The empty match object puts no condition on the sections to
    // delete.
    message.insert(message.size() - 1, ",\"match\":{}");
    const int status = InvokeUci("delete", message);
    // Nothing to delete is what was asked for.
    return status == BUS_STATUS_NOT_FOUND ? 0 : status;
}

int AddUciSection(const std::string& json)
{
    return InvokeUci("add", json);
}

int SetUciOptions(const std::string& json)
{
    return InvokeUci("set", json);
}

// In uci, "add", "set" and "delete" only stage changes. They take effect on the stored
// configuration with this commit, and until then a revert discards them.
int CommitUciChanges(const std::string& config)
{
    return InvokeUci("commit", ConfigMessage(config));
}

int RevertUciChanges(const std::string& config)
{
    return InvokeUci("revert", ConfigMessage(config));
}

int SetGPIO(const char* method, const std::string& json)
{
    return TheBus().Invoke("gatewayd", method, json, kCommandCallTimeoutMs, nullptr);
}

}  // namespace

void UbusLibWrapper::SendLog(const std::string& text, eLogLevel level)
{
    // Text is dropped silently when no communication is installed, that is before the setup and
    // after FreeUbusWrapper().
    if (iCommunication) {
        iCommunication->SendLogMessage(text, level);
    }
}

void UbusLibWrapper::SetUbusObjectPath(const std::string& path)
{
    iUbusObjectPath = path;
}

void UbusLibWrapper::SetUbusReconnectPeriod(std::uint64_t ms)
{
    iUbusReconnectPeriod = ms;
}

void UbusLibWrapper::SetUbusSocketPath(const std::string& path)
{
    iUbusSocketPath = path;
}

void UbusLibWrapper::AddListenerInitEntry(const std::string& pattern)
{
    if (!iUbusListeners) {
        iUbusListeners = std::make_unique<std::vector<std::string>>();
    }
    iUbusListeners->push_back(pattern);
}

void UbusLibWrapper::AddSubscriberInitEntry(const std::string& path, const std::string& filter)
{
    if (!iUbusSubscribersInitializer) {
        iUbusSubscribersInitializer = std::make_unique<std::vector<SubscriberInitEntry>>();
    }
    iUbusSubscribersInitializer->push_back(SubscriberInitEntry{path, filter});
}

void UbusLibWrapper::AddUciEntry(const UciPollerEntry& entry)
{
    iUciEntries.push_back(entry);
}

void UbusLibWrapper::SetCommandAccessRules(std::unique_ptr<CommandAccessRules> rules)
{
    iCommandAccessRules = std::move(rules);
}

void UbusLibWrapper::SetCommunication(std::unique_ptr<IWrapperCommunicationInterface> communication)
{
    iCommunication = std::move(communication);
}

void UbusLibWrapper::SetCommandReceiver(std::unique_ptr<IUbusCommandReceiver> receiver)
{
    iCommandReceiver = std::move(receiver);
}

// Restores the defaults and clears an earlier close request, so that the module can run again. The
// communication objects are left alone. The fields have no lock, so this must not be called while
// the loop runs.
void UbusLibWrapper::ResetConfiguration()
{
    iUbusSubscriptionMap.clear();
    iUciEntries.clear();
    iChangedConfigs.clear();
    iUbusSubscribersInitializer.reset();
    iUbusListeners.reset();
    iCommandAccessRules.reset();
    iUbusObjectPath = kDefaultObjectName;
    iUbusSocketPath.clear();
    iUbusReconnectPeriod = 1000;
    iInitialized = false;
    iUbusObjectExists = false;
    gCloseRequested = false;
}

void UbusLibWrapper::RunUbusWrapper()
{
    pthread_setname_np(pthread_self(), "UbusWrapper");
    gWrapper = std::make_unique<UbusLibWrapper>();
    {
        // The bus is created before the lock is taken, so CloseUbusWrapper() never waits for more
        // than the move of a pointer.
        auto bus = CreateBus();
        std::lock_guard<std::mutex> guard(gBusMutex);
        iBus = std::move(bus);
    }
    InitUbusWrapper();
    // A close that came before iBus was set found nothing to end. Its request shows up here and
    // the loop is not entered.
    if (!gCloseRequested.load()) {
        iBus->Run();
    }
    FreeUbusWrapper();
    iUbusConnected = false;
}

void UbusLibWrapper::CloseUbusWrapper()
{
    // The loop may not run yet (uloop_run() even clears its cancel flag when
    // it starts), so the request is also kept here and honoured by the
    // command poller.
    gCloseRequested = true;
    // The flag is set before the lock is taken, so no request gets lost: either the bus is visible
    // here and is ended, or the loop thread finds the flag later. FreeUbusWrapper() takes the
    // pointer away under the same mutex, so End() cannot reach a bus that is being destroyed.
    std::lock_guard<std::mutex> guard(gBusMutex);
    if (iBus) {
        iBus->End();
    }
}

void UbusLibWrapper::InitUbusWrapper()
{
    BusCallbacks callbacks;
    callbacks.timer = OnTimer;
    callbacks.connectionLost = UbusDisconnectHandler;
    callbacks.notification = OnNotification;
    callbacks.subscriptionLost = OnSubscriberRemoved;
    callbacks.event = UbusEventHandler;
    // The callbacks are installed before any timer is armed or a connection is tried, since both
    // report through them.
    iBus->Init(std::move(callbacks));
    gConnectFailureReported = false;
    gObjectName = iUbusObjectPath;
    Arm(BusTimer::CommandPoller, kCommandPollMs);
    // Communication is opened before the first connection attempt, because that attempt already
    // sends CONNECTED or a log text. A successful attempt therefore puts CONNECTED ahead of READY.
    // Opening it here also makes the loop thread the one that sets up these objects.
    if (iCommunication) {
        iCommunication->InitCommunication();
    }
    if (iCommandReceiver) {
        iCommandReceiver->InitCommunication();
    }
    UbusConnectHandler();
    if (iCommunication) {
        iCommunication->SendMessage(READY);
    }
    Arm(BusTimer::InitialUciPoll, kInitialPollMs);
}

// Handlers that need another run arm their timer themselves, as the command poller does at its
// end.
void UbusLibWrapper::OnTimer(BusTimer timer)
{
    switch (timer) {
    case BusTimer::AutoConnect:
        UbusConnectHandler();
        break;
    case BusTimer::CommandPoller:
        UbusCommandPoller();
        break;
    case BusTimer::InitialUciPoll:
        UciPollEverything();
        break;
    case BusTimer::ResendConfig:
        UciPollHandler();
        break;
    case BusTimer::Resubscribe:
        ResubscribeHandler();
        break;
    }
}

void UbusLibWrapper::UbusConnectHandler()
{
    if (TheBus().Connect(iUbusSocketPath) != 0) {
        // Repeated failures stay quiet after the first warning, while the timer keeps trying at
        // the configured period.
        if (!gConnectFailureReported) {
            SendLog("Failed to connect to ubus, retrying...", LOG_WARN);
            gConnectFailureReported = true;
        }
        Arm(BusTimer::AutoConnect, static_cast<int>(static_cast<std::uint32_t>(iUbusReconnectPeriod)));
        return;
    }
    iUbusConnected = true;
    gConnectFailureReported = false;
    if (iCommunication) {
        iCommunication->SendMessage(CONNECTED);
    }

    // Nothing of the previous connection is on this one.
    for (auto& subscription : iUbusSubscriptionMap) {
        subscription.second->subscribed = false;
    }
    // A reconnection subscribes the stored paths again, and the first connection creates them
    // through InitUbus().
    if (iInitialized) {
        for (auto& subscription : iUbusSubscriptionMap) {
            subscription.second->Subscribe();
        }
    } else {
        InitUbus();
    }
    // Listeners and the own bus object belong to a connection, so both are registered again after
    // each connect.
    if (iUbusListeners) {
        for (const auto& pattern : *iUbusListeners) {
            AddEventListener(pattern);
        }
    }

    iUbusObjectExists = TheBus().AddObject(gObjectName) == 0;
}

void UbusLibWrapper::UbusDisconnectHandler()
{
    iUbusConnected = false;
    if (iCommunication) {
        iCommunication->SendMessage(DISCONNECTED);
    }
    if (!LoopCancelling()) {
        // The first attempt after a loss waits a fixed second. If it fails, UbusConnectHandler()
        // goes on with the configured period.
        Arm(BusTimer::AutoConnect, kReconnectAfterLossMs);
    }
}

void UbusLibWrapper::InitUbus()
{
    InitUci();
    if (iUbusSubscribersInitializer) {
        for (const auto& entry : *iUbusSubscribersInitializer) {
            AddSubscription(entry.path, entry.filter);
        }
    }
    iUbusSubscribersInitializer.reset();
    // Set even if some subscriptions failed, because they are already in the map and are retried
    // from there.
    iInitialized = true;
}

void UbusLibWrapper::InitUci()
{
    // Configuration changes are announced as notifications of the "service" object. The empty
    // filter keeps them internal, unless the configuration subscribes to "service" as well and
    // adds a filter of its own.
    const int status = AddSubscription("service", "");
    if (status != 0) {
        SendLog(std::string("Failed to initialize uci (could not subscribe service). Ubus strerror: ") +
                    BusStatusText(status),
                LOG_ERROR);
    }
}

int UbusLibWrapper::AddSubscription(const std::string& path, const std::string& filter)
{
    auto found = iUbusSubscriptionMap.find(path);
    // Several entries for one path share a subscription. Filters "up" and "down" for the same
    // object end up in one set, and the bus is asked again only if the subscription is not active.
    if (found != iUbusSubscriptionMap.end()) {
        if (!filter.empty()) {
            found->second->filters.insert(filter);
        }
        return found->second->subscribed ? 0 : found->second->Subscribe();
    }
    auto subscription = std::make_unique<UbusSubscription>(path);
    if (!filter.empty()) {
        subscription->filters.insert(filter);
    }
    // Stored before the attempt, so that a failed subscription is found by the retry timer.
    auto& stored = iUbusSubscriptionMap[path];
    stored = std::move(subscription);
    return stored->Subscribe();
}

int UbusLibWrapper::AddEventListener(const std::string& pattern)
{
    if (!iUbusConnected) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    return TheBus().ListenEvents(pattern);
}

int UbusLibWrapper::OnNotification(const std::string& path, const std::string& method, const std::string& json)
{
    // A "service" notification can serve twice: it may trigger a uci fetch here and is then
    // forwarded like any other if a filter matches. A payload such as {"config":"network"}
    // supplies the name.
    if (path == "service") {
        UciConfigUpdateHandler(method, StringOf(json, "config"));
    }
    if (path.empty()) {
        return BUS_STATUS_NO_DATA;
    }
    return UbusNotifHandler(path, method, json);
}

void UbusLibWrapper::OnSubscriberRemoved(const std::string& path)
{
    const auto found = iUbusSubscriptionMap.find(path);
    if (found != iUbusSubscriptionMap.end()) {
        found->second->subscribed = false;
    }
    // The object may come back soon, for example when its process restarts, so the subscription is
    // tried again after a delay.
    if (!LoopCancelling()) {
        Arm(BusTimer::Resubscribe, kResubscribeMs);
    }
}

void UbusLibWrapper::ResubscribeHandler()
{
    if (!iUbusConnected) {
        return;  // a new connection subscribes everything again
    }
    for (auto& subscription : iUbusSubscriptionMap) {
        if (!subscription.second->subscribed) {
            // Called with false so that an object missing for a long time does not fill the log. A
            // failure arms the timer again inside Subscribe().
            subscription.second->Subscribe(false);
        }
    }
}

int UbusLibWrapper::UbusNotifHandler(const std::string& path, const std::string& method, const std::string& json)
{
    if (iUbusSubscriptionMap.find(path) == iUbusSubscriptionMap.end()) {
        return BUS_STATUS_NO_DATA;
    }
    // A method that matches no filter is not an error: it is left out and the status is still 0.
    if (NotifMatchAnyFilter(path, method) && iCommunication) {
        std::vector<std::string> parts = {path, method, json};
        iCommunication->SendMessage(NOTIFICATION, parts);
    }
    return 0;
}

bool UbusLibWrapper::NotifMatchAnyFilter(const std::string& path, const std::string& method)
{
    if (method.empty()) {
        return false;
    }
    const auto found = iUbusSubscriptionMap.find(path);
    if (found == iUbusSubscriptionMap.end()) {
        return false;
    }
    for (const auto& filter : found->second->filters) {
        try {
            // The whole method name has to match, ignoring case: the filter "add" accepts "ADD"
            // but not "added", which needs "add.*".
            if (std::regex_match(method, std::regex(filter, std::regex::ECMAScript | std::regex::icase))) {
                return true;
            }
        } catch (const std::regex_error&) {
            // checked when the configuration was read
        }
    }
    return false;
}

void UbusLibWrapper::UbusEventHandler(const std::string& type, const std::string& json)
{
    // Events need no filter at this point, because the bus delivers those whose pattern was
    // registered by AddEventListener().
    if (iCommunication) {
        std::vector<std::string> parts = {type, json};
        iCommunication->SendMessage(EVENT, parts);
    }
}

void UbusLibWrapper::UciConfigUpdateHandler(const std::string& method, const std::string& config)
{
    if (method != "config.change" || config.empty()) {
        return;
    }
    iChangedConfigs.insert(config);
    // A burst of changes leads to one fetch: three changes of "network" and one of "wireless"
    // leave two names and a single pending timer. The delay of 0 moves the bus calls out of the
    // notification callback into the loop's timer handling.
    if (!LoopCancelling() && !TheBus().TimerPending(BusTimer::ResendConfig)) {
        Arm(BusTimer::ResendConfig, 0);
    }
}

void UbusLibWrapper::UciPollHandler()
{
    // The names are taken out before the bus calls start, so a change reported meanwhile is kept
    // for the next run. The explicit clear() is needed because a moved-from set has no guaranteed
    // content.
    const std::set<std::string> changed = std::move(iChangedConfigs);
    iChangedConfigs.clear();
    for (const auto& name : changed) {
        UciPollConfig(name);
    }
}

void UbusLibWrapper::UciPollEverything()
{
    if (!UciCheck()) {
        // No bus or no "uci" object yet (ubusd or rpcd starting later): the
        // first values are fetched once they are there.
        if (!LoopCancelling()) {
            Arm(BusTimer::InitialUciPoll, kReconnectAfterLossMs);
        }
        return;
    }
    for (const auto& entry : iUciEntries) {
        UciPollSingle(entry);
    }
}

void UbusLibWrapper::UciPollConfig(const std::string& name)
{
    // The bus is not asked at all about a configuration that no entry uses.
    bool used = false;
    for (const auto& entry : iUciEntries) {
        used = used || entry.config == name;
    }
    if (!used || !UciCheck()) {
        return;
    }
    for (const auto& entry : iUciEntries) {
        if (entry.config == name) {
            UciPollSingle(entry);
        }
    }
}

bool UbusLibWrapper::UciCheck()
{
    if (!iUbusConnected) {
        return false;
    }
    // Looked up anew on each call, since the process that offers "uci" can go away or return at
    // any time. The message has debug level because the initial poll may repeat it every second.
    const int status = TheBus().LookUp("uci");
    if (status != 0) {
        SendLog(std::string("Failed to lookup uci object Id. Ubus strerror: ") + BusStatusText(status), LOG_DEBUG);
        return false;
    }
    return true;
}

void UbusLibWrapper::UciPollSingle(const UciPollerEntry& entry)
{
    // Checked again for each entry, as the connection may be lost between two calls of the same
    // round.
    if (!UciCheck()) {
        return;
    }
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> message(text);
    const auto member = [&message](const char* name, const std::string& value) {
        message.Key(name);
        message.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    message.StartObject();
    member("config", entry.config);
    if (!entry.type.empty()) {
        member("type", entry.type);
    }
    if (!entry.section.empty()) {
        member("section", entry.section);
        if (!entry.option.empty()) {
            member("option", entry.option);
        }
    }
    message.EndObject();
    std::string answer;
    // A failed call or an empty answer is dropped, and the module keeps its last value until the
    // next reported change of this configuration.
    if (TheBus().Invoke("uci", "get", text.GetString(), kUciGetTimeoutMs, &answer) == 0 && !answer.empty()) {
        UciDataHandler(entry, answer);
    }
}

void UbusLibWrapper::UciDataHandler(const UciPollerEntry& entry, const std::string& json)
{
    if (iCommunication) {
        // The id is what lets the module find the matching UciConfigEntry with its prefixes and
        // aliases.
        iCommunication->SendUciMessage(entry.id, json);
    }
}

void UbusLibWrapper::UbusCommandPoller()
{
    // Runs inside the loop, so End() takes effect here even if an earlier request from another
    // thread was cleared when the loop started.
    if (gCloseRequested.load()) {
        TheBus().End();
        return;
    }
    if (iCommandReceiver) {
        // Takes at most one command on each run, which leaves room for bus traffic and other
        // timers between two commands.
        const auto command = iCommandReceiver->ReceiveCommand();
        if (command) {
            if (VerifyCommandAccess(*command)) {
                HandleReceivedCommand(*command);
            } else {
                HandleInsufficientCommandAccess();
            }
        }
    }
    if (!LoopCancelling()) {
        Arm(BusTimer::CommandPoller, kCommandPollMs);
    }
}

bool UbusLibWrapper::VerifyCommandAccess(const UbusCommand& command)
{
    AccessRule required = AccessRule::NONE;
    switch (command.id) {
    case SET_OPTIONS:
    case SET_CONFIG:
    case DROP_CONFIG:
        required = AccessRule::READ_WRITE;
        break;
    // GPIO, LED and unknown commands ask for no access level. An unknown command is then rejected
    // in HandleReceivedCommand().
    default:
        required = AccessRule::NONE;
        break;
    }
    // Without configured rules, a default-constructed rule set decides.
    const CommandAccessRules rules = iCommandAccessRules ? *iCommandAccessRules : CommandAccessRules();
    if (rules.CheckAccess(command.argument, required)) {
        return true;
    }
    SendLog("Insufficient access level for config: " + command.argument, LOG_WARN);
    return false;
}

void UbusLibWrapper::HandleInsufficientCommandAccess()
{
    // A refused command is answered as well, so that each received command gets one reply, either
    // here or in HandleReceivedCommand().
    iCommandReceiver->Reply(BusStatusText(BUS_STATUS_PERMISSION_DENIED));
}

void UbusLibWrapper::HandleReceivedCommand(const UbusCommand& command)
{
    int status = 0;
    switch (command.id) {
    case SET_OPTIONS:
        status = UbusCommandSetOptions(command);
        break;
    case SET_CONFIG:
        status = UbusCommandSetConfig(command);
        break;
    case DROP_CONFIG:
        status = UbusCommandDropConfig(command);
        break;
    case SET_GPIOVAL:
    case SET_GPIODIR:
    case SET_LED:
        status = UbusCommandSetGPIO(command);
        break;
    default:
        SendLog("Unknown command received", LOG_ERROR);
        // The request socket takes no further request before this one is answered.
        status = BUS_STATUS_INVALID_COMMAND;
        break;
    }
    iCommandReceiver->Reply(BusStatusText(status));
}

int UbusLibWrapper::UbusCommandSetOptions(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    int status = TheBus().LookUp("uci");
    if (status != 0) {
        return status;
    }
    // A single message holds the options, so just the first payload element is used. An empty
    // payload becomes an invalid argument and does not reach the bus.
    status = command.payload.empty() ? BUS_STATUS_INVALID_ARGUMENT : SetUciOptions(command.payload.front());
    if (status == 0) {
        status = CommitUciChanges(command.argument);
    }
    // Also entered when the commit fails. Without the revert, the staged changes would remain and
    // be written by the next commit of the same configuration. The first error is returned, and
    // the result of the revert is ignored.
    if (status != 0) {
        RevertUciChanges(command.argument);
    }
    return status;
}

int UbusLibWrapper::UbusCommandSetConfig(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    int status = TheBus().LookUp("uci");
    if (status != 0) {
        return status;
    }
    // Replaces the whole configuration: it deletes the sections, adds the new ones in payload
    // order and commits. The loop stops at the first failure, and the stored configuration is
    // untouched until the commit. Three sections take five calls, so they can hold the loop for up
    // to 5 x 200 ms, one second. An empty payload leaves an empty configuration.
    status = DropUciConfig(command.argument);
    for (std::size_t index = 0; status == 0 && index < command.payload.size(); ++index) {
        status = AddUciSection(command.payload[index]);
    }
    if (status == 0) {
        status = CommitUciChanges(command.argument);
    }
    if (status != 0) {
        RevertUciChanges(command.argument);
    }
    return status;
}

int UbusLibWrapper::UbusCommandDropConfig(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    int status = TheBus().LookUp("uci");
    if (status != 0) {
        return status;
    }
    // Dropping a configuration that has nothing to delete counts as success, because
    // DropUciConfig() maps "not found" to 0.
    status = DropUciConfig(command.argument);
    if (status == 0) {
        status = CommitUciChanges(command.argument);
    }
    if (status != 0) {
        RevertUciChanges(command.argument);
    }
    return status;
}

int UbusLibWrapper::UbusCommandSetGPIO(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return BUS_STATUS_CONNECTION_FAILED;
    }
    // The last branch stands for SET_LED, since HandleReceivedCommand() calls this for three ids
    // and the first two are tested here. Without a payload an empty JSON object is sent.
    const char* method = command.id == SET_GPIOVAL ? "SetGPIO" : command.id == SET_GPIODIR ? "SetGPIODir" : "SetLed";
    return SetGPIO(method, command.payload.empty() ? std::string("{}") : command.payload.front());
}

void UbusLibWrapper::FreeUbusWrapper()
{
    // The subscriptions die with the connection.
    iUbusConnected = false;
    iUbusSubscriptionMap.clear();
    iBus->Done();
    // Both objects are closed on the loop thread that opened them. StopModule() closes the ZeroMQ
    // context afterwards, which would block as long as one of its sockets is open. They are
    // dropped too, so a new run needs new ones.
    if (iCommandReceiver) {
        iCommandReceiver->CleanupCommunication();
        iCommandReceiver.reset();
    }
    if (iCommunication) {
        iCommunication->CleanupCommunication();
        iCommunication.reset();
    }
    // The pointer is taken over under the lock, but the bus is destroyed at the end of the
    // function, after the lock is released. CloseUbusWrapper() then sees either a live bus or
    // null.
    std::unique_ptr<IBus> bus;
    {
        std::lock_guard<std::mutex> guard(gBusMutex);
        bus.swap(iBus);
    }
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
