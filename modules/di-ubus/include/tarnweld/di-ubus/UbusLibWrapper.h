#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UbusSockets.h"

struct ubus_subscriber;
struct blob_attr;

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

struct SubscriberInitEntry {
    std::string path;
    std::string filter;
};

struct UbusSubscription;

// The bus side: owns the connection to ubus and runs uloop on the calling
// thread. libubus callbacks carry no object pointer, so the state is static;
// everything here runs on the loop thread except the configuration setters
// (before the loop starts) and CloseUbusWrapper.
class UbusLibWrapper {
public:
    static void RunUbusWrapper();
    static void CloseUbusWrapper();

    static void SetUbusObjectPath(const std::string& path);
    static void SetUbusReconnectPeriod(std::uint64_t ms);
    // Where ubusd listens; empty: libubus's default socket.
    static void SetUbusSocketPath(const std::string& path);
    static void AddListenerInitEntry(const std::string& pattern);
    static void AddSubscriberInitEntry(const std::string& path, const std::string& filter);
    static void AddUciEntry(const UciPollerEntry& entry);
    static void SetCommandAccessRules(std::unique_ptr<CommandAccessRules> rules);
    static void SetCommunication(std::unique_ptr<IWrapperCommunicationInterface> communication);
    static void SetCommandReceiver(std::unique_ptr<IUbusCommandReceiver> receiver);
    // Forgets everything configured, so that a restarted module starts afresh.
    static void ResetConfiguration();

    static bool IsConnected() { return iUbusConnected.load(); }

    // Loop-thread operations (public for the libubus callbacks).
    static void InitUbusWrapper();
    static void UbusConnectHandler();
    static void UbusDisconnectHandler();
    static void InitUbus();
    static void InitUci();
    static int AddSubscription(const std::string& path, const std::string& filter);
    static int AddEventListener(const std::string& pattern);
    static int UbusNotifHandler(const std::string& path, const std::string& method, const std::string& json);
    static bool NotifMatchAnyFilter(const std::string& path, const std::string& method);
    static void UbusEventHandler(const std::string& type, const std::string& json);
    static void UciConfigUpdateHandler(const std::string& method, const std::string& config);
    static void UciPollHandler();
    static void UciPollEverything();
    static void UciPollConfig(const std::string& name);
    static void UciPollSingle(const UciPollerEntry& entry);
    static bool UciCheck();
    static void UciDataHandler(const UciPollerEntry& entry, const std::string& json);
    static void UbusCommandPoller();
    static bool VerifyCommandAccess(const UbusCommand& command);
    static void HandleReceivedCommand(const UbusCommand& command);
    static void HandleInsufficientCommandAccess();
    static int UbusCommandSetOptions(const UbusCommand& command);
    static int UbusCommandSetConfig(const UbusCommand& command);
    static int UbusCommandDropConfig(const UbusCommand& command);
    static int UbusCommandSetGPIO(const UbusCommand& command);
    static void FreeUbusWrapper();
    // libubus callbacks of the subscriber objects.
    static int OnNotification(struct ubus_subscriber* subscriber, const char* method, struct blob_attr* message);
    static void OnSubscriberRemoved(struct ubus_subscriber* subscriber);
    // Retries the subscriptions that are not in place (their object was
    // missing or went away).
    static void ResubscribeHandler();
    static void SendLog(const std::string& text, eLogLevel level);

private:
    static std::unique_ptr<UbusLibWrapper> gWrapper;
    static std::unique_ptr<IWrapperCommunicationInterface> iCommunication;
    static std::unique_ptr<IUbusCommandReceiver> iCommandReceiver;
    static std::map<std::string, std::unique_ptr<UbusSubscription>> iUbusSubscriptionMap;
    static std::vector<UciPollerEntry> iUciEntries;
    static std::set<std::string> iChangedConfigs;
    static std::unique_ptr<std::vector<SubscriberInitEntry>> iUbusSubscribersInitializer;
    static std::unique_ptr<std::vector<std::string>> iUbusListeners;
    static std::unique_ptr<CommandAccessRules> iCommandAccessRules;
    static std::string iUbusObjectPath;
    static std::string iUbusSocketPath;
    static std::uint64_t iUbusReconnectPeriod;
    static std::atomic<bool> iUbusConnected;
    static std::atomic<bool> iInitialized;
    static std::atomic<bool> iUbusObjectExists;
};

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
