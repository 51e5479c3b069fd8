#include "tarnweld/di-ubus/UbusLibWrapper.h"

#include <pthread.h>

#include <cstdlib>
#include <regex>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

constexpr int kCommandPollMs = 50;
constexpr int kInitialPollMs = 2000;
constexpr int kUciGetTimeoutMs = 2000;
constexpr int kCommandCallTimeoutMs = 200;
constexpr int kReconnectAfterLossMs = 1000;
constexpr int kResubscribeMs = 1000;
const char* const kDefaultObjectName = "Tarnweld";

struct ubus_context gContext;
bool gContextOpen = false;
struct blob_buf gBlobBuf;
std::string gObjectName = kDefaultObjectName;
struct ubus_object_type gUbusObjectType;
struct ubus_object gUbusObject;
struct ubus_event_handler gUbusEventHandler;
struct uloop_timeout gAutoConnectTask;
struct uloop_timeout gUbusCommandPollerTask;
struct uloop_timeout gInitialUciPollTask;
struct uloop_timeout gResendConfigTask;
struct uloop_timeout gResubscribeTask;
std::uint32_t gUciObjectId = 0;
bool gConnectFailureReported = false;
std::atomic<bool> gCloseRequested{false};

// The compact JSON text of a blob message ("{}" for none).
std::string Json(struct blob_attr* message)
{
    if (message == nullptr) {
        return "{}";
    }
    char* text = blobmsg_format_json_with_cb(message, true, nullptr, nullptr, -1);
    if (text == nullptr) {
        return "{}";
    }
    std::string json(text);
    std::free(text);
    return json;
}

std::string StringOf(struct blob_attr* message, const char* name)
{
    if (message == nullptr) {
        return {};
    }
    const struct blobmsg_policy policy = {name, BLOBMSG_TYPE_STRING};
    struct blob_attr* found = nullptr;
    blobmsg_parse(&policy, 1, &found, blob_data(message), blob_len(message));
    return found != nullptr ? std::string(blobmsg_get_string(found)) : std::string();
}

bool LoopCancelling()
{
    return gCloseRequested.load() || uloop_cancelled;
}

}  // namespace

// One subscription of notifications from a bus object.
struct UbusSubscription {
    explicit UbusSubscription(const std::string& objectPath);
    ~UbusSubscription();
    UbusSubscription(const UbusSubscription&) = delete;
    UbusSubscription& operator=(const UbusSubscription&) = delete;

    // report: a failure is logged (retries are quiet).
    int Subscribe(bool report = true);

    std::string path;
    std::unique_ptr<struct ubus_subscriber> subscriber;
    bool subscribed = false;
    bool registered = false;  // the subscriber object exists on the current connection
    std::set<std::string> filters;
};

std::unique_ptr<UbusLibWrapper> UbusLibWrapper::gWrapper;
std::unique_ptr<IWrapperCommunicationInterface> UbusLibWrapper::iCommunication;
std::unique_ptr<IUbusCommandReceiver> UbusLibWrapper::iCommandReceiver;
std::map<std::string, std::unique_ptr<UbusSubscription>> UbusLibWrapper::iUbusSubscriptionMap;
std::vector<UciPollerEntry> UbusLibWrapper::iUciEntries;
std::set<std::string> UbusLibWrapper::iChangedConfigs;
std::unique_ptr<std::vector<SubscriberInitEntry>> UbusLibWrapper::iUbusSubscribersInitializer;
std::unique_ptr<std::vector<std::string>> UbusLibWrapper::iUbusListeners;
std::unique_ptr<CommandAccessRules> UbusLibWrapper::iCommandAccessRules;
std::string UbusLibWrapper::iUbusObjectPath = kDefaultObjectName;
std::string UbusLibWrapper::iUbusSocketPath;
std::uint64_t UbusLibWrapper::iUbusReconnectPeriod = 1000;
std::atomic<bool> UbusLibWrapper::iUbusConnected{false};
std::atomic<bool> UbusLibWrapper::iInitialized{false};
std::atomic<bool> UbusLibWrapper::iUbusObjectExists{false};

namespace {

int NotificationCallback(struct ubus_context*, struct ubus_object* object, struct ubus_request_data*,
                         const char* method, struct blob_attr* message);
void SubscriberRemoved(struct ubus_context*, struct ubus_subscriber*, std::uint32_t);

}  // namespace

UbusSubscription::UbusSubscription(const std::string& objectPath)
    : path(objectPath), subscriber(std::make_unique<struct ubus_subscriber>())
{
    *subscriber = {};
    subscriber->cb = NotificationCallback;
    subscriber->remove_cb = SubscriberRemoved;
}

UbusSubscription::~UbusSubscription()
{
    if (registered && gContextOpen && UbusLibWrapper::IsConnected()) {
        ubus_unregister_subscriber(&gContext, subscriber.get());
    }
}

int UbusSubscription::Subscribe(bool report)
{
    if (!UbusLibWrapper::IsConnected()) {
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    std::uint32_t id = 0;
    int status = ubus_lookup_id(&gContext, path.c_str(), &id);
    if (status == 0 && !registered) {
        status = ubus_register_subscriber(&gContext, subscriber.get());
        registered = status == 0;
    }
    if (status == 0) {
        status = ubus_subscribe(&gContext, subscriber.get(), id);
        if (status != 0) {
            ubus_unregister_subscriber(&gContext, subscriber.get());
            registered = false;
        }
    }
    if (status != 0) {
        if (report) {
            UbusLibWrapper::SendLog("Failed to subscribe to: " + path + ". Ubus strerror: " + ubus_strerror(status),
                                    LOG_WARN);
        }
        if (!LoopCancelling()) {
            uloop_timeout_set(&gResubscribeTask, kResubscribeMs);
        }
        return status;
    }
    subscribed = true;
    return 0;
}

namespace {

int NotificationCallback(struct ubus_context*, struct ubus_object* object, struct ubus_request_data*,
                         const char* method, struct blob_attr* message)
{
    return UbusLibWrapper::OnNotification(container_of(object, struct ubus_subscriber, obj), method, message);
}

void SubscriberRemoved(struct ubus_context*, struct ubus_subscriber* subscriber, std::uint32_t)
{
    UbusLibWrapper::OnSubscriberRemoved(subscriber);
}

void EventCallback(struct ubus_context*, struct ubus_event_handler*, const char* type, struct blob_attr* message)
{
    UbusLibWrapper::UbusEventHandler(type != nullptr ? type : "", Json(message));
}

void ConnectionLost(struct ubus_context*)
{
    UbusLibWrapper::UbusDisconnectHandler();
}

void UciGetCallback(struct ubus_request* request, int, struct blob_attr* message)
{
    UbusLibWrapper::UciDataHandler(*static_cast<const UciPollerEntry*>(request->priv), Json(message));
}

void AutoConnectTask(struct uloop_timeout*)
{
    UbusLibWrapper::UbusConnectHandler();
}

void CommandPollerTask(struct uloop_timeout*)
{
    UbusLibWrapper::UbusCommandPoller();
}

void InitialPollTask(struct uloop_timeout*)
{
    UbusLibWrapper::UciPollEverything();
}

void ResendConfigTask(struct uloop_timeout*)
{
    UbusLibWrapper::UciPollHandler();
}

void ResubscribeTask(struct uloop_timeout*)
{
    UbusLibWrapper::ResubscribeHandler();
}

// Invokes a method of an object with a JSON text as its argument (empty: no argument).
int Invoke(const char* object, const char* method, const std::string& json, int timeoutMs)
{
    std::uint32_t id = 0;
    int status = ubus_lookup_id(&gContext, object, &id);
    if (status != 0) {
        return status;
    }
    blob_buf_init(&gBlobBuf, 0);
    if (!json.empty() && !blobmsg_add_json_from_string(&gBlobBuf, json.c_str())) {
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    return ubus_invoke(&gContext, id, method, gBlobBuf.head, nullptr, nullptr, timeoutMs);
}

int InvokeUciConfig(const char* method, const std::string& config)
{
    blob_buf_init(&gBlobBuf, 0);
    blobmsg_add_string(&gBlobBuf, "config", config.c_str());
    return ubus_invoke(&gContext, gUciObjectId, method, gBlobBuf.head, nullptr, nullptr, kCommandCallTimeoutMs);
}

}  // namespace

// The bus operations of the UCI commands (on the loop thread).
namespace {

int DropUciConfig(const std::string& config)
{
    blob_buf_init(&gBlobBuf, 0);
    blobmsg_add_string(&gBlobBuf, "config", config.c_str());
    void* match = blobmsg_open_table(&gBlobBuf, "match");
    blobmsg_close_table(&gBlobBuf, match);
    const int status =
        ubus_invoke(&gContext, gUciObjectId, "delete", gBlobBuf.head, nullptr, nullptr, kCommandCallTimeoutMs);
    // Nothing to delete is what was asked for.
    return status == UBUS_STATUS_NOT_FOUND ? 0 : status;
}

int InvokeUciJson(const char* method, const std::string& json)
{
    blob_buf_init(&gBlobBuf, 0);
    if (!blobmsg_add_json_from_string(&gBlobBuf, json.c_str())) {
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    return ubus_invoke(&gContext, gUciObjectId, method, gBlobBuf.head, nullptr, nullptr, kCommandCallTimeoutMs);
}

int AddUciSection(const std::string& json)
{
    return InvokeUciJson("add", json);
}

int SetUciOptions(const std::string& json)
{
    return InvokeUciJson("set", json);
}

int CommitUciChanges(const std::string& config)
{
    return InvokeUciConfig("commit", config);
}

int RevertUciChanges(const std::string& config)
{
    return InvokeUciConfig("revert", config);
}

int SetGPIO(const char* method, const std::string& json)
{
    return Invoke("gatewayd", method, json, kCommandCallTimeoutMs);
}

}  // namespace

void UbusLibWrapper::SendLog(const std::string& text, eLogLevel level)
{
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
    InitUbusWrapper();
    if (!gCloseRequested.load()) {
        uloop_run();
    }
    FreeUbusWrapper();
    iUbusConnected = false;
}

void UbusLibWrapper::CloseUbusWrapper()
{
    // uloop_run() clears uloop_cancelled when it starts, so the request is
    // also kept here and honoured by the command poller.
    gCloseRequested = true;
    uloop_end();
}

void UbusLibWrapper::InitUbusWrapper()
{
    // The hub owns the process's signals; uloop must not take SIGCHLD.
    uloop_handle_sigchld = false;
    uloop_init();
    gAutoConnectTask = {};
    gAutoConnectTask.cb = AutoConnectTask;
    gUbusCommandPollerTask = {};
    gUbusCommandPollerTask.cb = CommandPollerTask;
    gInitialUciPollTask = {};
    gInitialUciPollTask.cb = InitialPollTask;
    gResendConfigTask = {};
    gResendConfigTask.cb = ResendConfigTask;
    gResubscribeTask = {};
    gResubscribeTask.cb = ResubscribeTask;
    gConnectFailureReported = false;
    gObjectName = iUbusObjectPath;
    uloop_timeout_set(&gUbusCommandPollerTask, kCommandPollMs);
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
    uloop_timeout_set(&gInitialUciPollTask, kInitialPollMs);
}

void UbusLibWrapper::UbusConnectHandler()
{
    if (gContextOpen) {
        ubus_shutdown(&gContext);
        gContextOpen = false;
    }
    const char* path = iUbusSocketPath.empty() ? nullptr : iUbusSocketPath.c_str();
    if (ubus_connect_ctx(&gContext, path) != 0) {
        if (!gConnectFailureReported) {
            SendLog("Failed to connect to ubus, retrying...", LOG_WARN);
            gConnectFailureReported = true;
        }
        uloop_timeout_set(&gAutoConnectTask, static_cast<int>(static_cast<std::uint32_t>(iUbusReconnectPeriod)));
        return;
    }
    gContextOpen = true;
    gContext.connection_lost = ConnectionLost;
    ubus_add_uloop(&gContext);
    iUbusConnected = true;
    gConnectFailureReported = false;
    if (iCommunication) {
        iCommunication->SendMessage(CONNECTED);
    }

    // Ids of the previous connection mean nothing on this one.
    gUbusEventHandler = {};
    gUbusEventHandler.cb = EventCallback;
    for (auto& subscription : iUbusSubscriptionMap) {
        subscription.second->registered = false;
        subscription.second->subscribed = false;
    }
    if (iInitialized) {
        for (auto& subscription : iUbusSubscriptionMap) {
            subscription.second->Subscribe();
        }
    } else {
        InitUbus();
    }
    if (iUbusListeners) {
        for (const auto& pattern : *iUbusListeners) {
            AddEventListener(pattern);
        }
    }

    ubus_remove_object(&gContext, &gUbusObject);
    gUbusObjectType = {};
    gUbusObjectType.name = gObjectName.c_str();
    gUbusObject = {};
    gUbusObject.name = gObjectName.c_str();
    gUbusObject.type = &gUbusObjectType;
    iUbusObjectExists = ubus_add_object(&gContext, &gUbusObject) == 0;
}

void UbusLibWrapper::UbusDisconnectHandler()
{
    uloop_fd_delete(&gContext.sock);
    iUbusConnected = false;
    if (iCommunication) {
        iCommunication->SendMessage(DISCONNECTED);
    }
    if (!LoopCancelling()) {
        uloop_timeout_set(&gAutoConnectTask, kReconnectAfterLossMs);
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
    iInitialized = true;
}

void UbusLibWrapper::InitUci()
{
    const int status = AddSubscription("service", "");
    if (status != 0) {
        SendLog(std::string("Failed to initialize uci (could not subscribe service). Ubus strerror: ") +
                    ubus_strerror(status),
                LOG_ERROR);
    }
}

int UbusLibWrapper::AddSubscription(const std::string& path, const std::string& filter)
{
    auto found = iUbusSubscriptionMap.find(path);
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
    auto& stored = iUbusSubscriptionMap[path];
    stored = std::move(subscription);
    return stored->Subscribe();
}

int UbusLibWrapper::AddEventListener(const std::string& pattern)
{
    if (!iUbusConnected) {
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    return ubus_register_event_handler(&gContext, &gUbusEventHandler, pattern.c_str());
}

int UbusLibWrapper::OnNotification(struct ubus_subscriber* subscriber, const char* method, struct blob_attr* message)
{
    std::string path;
    for (const auto& subscription : iUbusSubscriptionMap) {
        if (subscription.second->subscriber.get() == subscriber) {
            path = subscription.first;
        }
    }
    const std::string name = method != nullptr ? method : "";
    if (path == "service") {
        UciConfigUpdateHandler(name, StringOf(message, "config"));
    }
    if (path.empty()) {
        return UBUS_STATUS_NO_DATA;
    }
    return UbusNotifHandler(path, name, Json(message));
}

void UbusLibWrapper::OnSubscriberRemoved(struct ubus_subscriber* subscriber)
{
    for (auto& subscription : iUbusSubscriptionMap) {
        if (subscription.second->subscriber.get() == subscriber) {
            subscription.second->subscribed = false;
        }
    }
    if (!LoopCancelling()) {
        uloop_timeout_set(&gResubscribeTask, kResubscribeMs);
    }
}

void UbusLibWrapper::ResubscribeHandler()
{
    if (!iUbusConnected) {
        return;  // a new connection subscribes everything again
    }
    for (auto& subscription : iUbusSubscriptionMap) {
        if (!subscription.second->subscribed) {
            subscription.second->Subscribe(false);
        }
    }
}

int UbusLibWrapper::UbusNotifHandler(const std::string& path, const std::string& method, const std::string& json)
{
    if (iUbusSubscriptionMap.find(path) == iUbusSubscriptionMap.end()) {
        return UBUS_STATUS_NO_DATA;
    }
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
    if (!LoopCancelling() && !gResendConfigTask.pending) {
        uloop_timeout_set(&gResendConfigTask, 0);
    }
}

void UbusLibWrapper::UciPollHandler()
{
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
            uloop_timeout_set(&gInitialUciPollTask, kReconnectAfterLossMs);
        }
        return;
    }
    for (const auto& entry : iUciEntries) {
        UciPollSingle(entry);
    }
}

void UbusLibWrapper::UciPollConfig(const std::string& name)
{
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
    const int status = ubus_lookup_id(&gContext, "uci", &gUciObjectId);
    if (status != 0) {
        SendLog(std::string("Failed to lookup uci object Id. Ubus strerror: ") + ubus_strerror(status), LOG_DEBUG);
        return false;
    }
    return true;
}

void UbusLibWrapper::UciPollSingle(const UciPollerEntry& entry)
{
    if (!UciCheck()) {
        return;
    }
    blob_buf_init(&gBlobBuf, 0);
    blobmsg_add_string(&gBlobBuf, "config", entry.config.c_str());
    if (!entry.type.empty()) {
        blobmsg_add_string(&gBlobBuf, "type", entry.type.c_str());
    }
    if (!entry.section.empty()) {
        blobmsg_add_string(&gBlobBuf, "section", entry.section.c_str());
        if (!entry.option.empty()) {
            blobmsg_add_string(&gBlobBuf, "option", entry.option.c_str());
        }
    }
    ubus_invoke(&gContext, gUciObjectId, "get", gBlobBuf.head, UciGetCallback,
                const_cast<UciPollerEntry*>(&entry), kUciGetTimeoutMs);
}

void UbusLibWrapper::UciDataHandler(const UciPollerEntry& entry, const std::string& json)
{
    if (iCommunication) {
        iCommunication->SendUciMessage(entry.id, json);
    }
}

void UbusLibWrapper::UbusCommandPoller()
{
    if (gCloseRequested.load()) {
        uloop_end();
        return;
    }
    if (iCommandReceiver) {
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
        uloop_timeout_set(&gUbusCommandPollerTask, kCommandPollMs);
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
    default:
        required = AccessRule::NONE;
        break;
    }
    const CommandAccessRules rules = iCommandAccessRules ? *iCommandAccessRules : CommandAccessRules();
    if (rules.CheckAccess(command.argument, required)) {
        return true;
    }
    SendLog("Insufficient access level for config: " + command.argument, LOG_WARN);
    return false;
}

void UbusLibWrapper::HandleInsufficientCommandAccess()
{
    iCommandReceiver->Reply(ubus_strerror(UBUS_STATUS_PERMISSION_DENIED));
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
        status = UBUS_STATUS_INVALID_COMMAND;
        break;
    }
    iCommandReceiver->Reply(ubus_strerror(status));
}

int UbusLibWrapper::UbusCommandSetOptions(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    int status = ubus_lookup_id(&gContext, "uci", &gUciObjectId);
    if (status != 0) {
        return status;
    }
    status = command.payload.empty() ? UBUS_STATUS_INVALID_ARGUMENT : SetUciOptions(command.payload.front());
    if (status == 0) {
        status = CommitUciChanges(command.argument);
    }
    if (status != 0) {
        RevertUciChanges(command.argument);
    }
    return status;
}

int UbusLibWrapper::UbusCommandSetConfig(const UbusCommand& command)
{
    if (!iUbusConnected) {
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    int status = ubus_lookup_id(&gContext, "uci", &gUciObjectId);
    if (status != 0) {
        return status;
    }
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
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    int status = ubus_lookup_id(&gContext, "uci", &gUciObjectId);
    if (status != 0) {
        return status;
    }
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
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    const char* method = command.id == SET_GPIOVAL ? "SetGPIO" : command.id == SET_GPIODIR ? "SetGPIODir" : "SetLed";
    return SetGPIO(method, command.payload.empty() ? std::string("{}") : command.payload.front());
}

void UbusLibWrapper::FreeUbusWrapper()
{
    if (gContextOpen) {
        // The subscriber objects die with the connection.
        iUbusConnected = false;
        iUbusSubscriptionMap.clear();
        ubus_shutdown(&gContext);
        gContextOpen = false;
    }
    uloop_done();
    if (iCommandReceiver) {
        iCommandReceiver->CleanupCommunication();
        iCommandReceiver.reset();
    }
    if (iCommunication) {
        iCommunication->CleanupCommunication();
        iCommunication.reset();
    }
    blob_buf_free(&gBlobBuf);
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
