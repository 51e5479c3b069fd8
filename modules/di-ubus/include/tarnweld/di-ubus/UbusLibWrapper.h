#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/IBus.h"
#include "tarnweld/di-ubus/UbusConfigLoader.h"
#include "tarnweld/di-ubus/UbusSockets.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

struct SubscriberInitEntry {
    std::string path;
    std::string filter;
};

struct UbusSubscription;

// The bus side: owns the connection to the system bus and runs the bus's
// event loop on the calling thread. It reaches the bus only through IBus (the
// libubus adapter on a router, the double's client in tests), so everything
// it decides (reconnection, subscriptions, UCI polls, commands) is the same
// on both. The bus's callbacks carry no object pointer, so the state is
// static; everything here runs on the loop thread except the configuration
// setters (before the loop starts) and CloseUbusWrapper.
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
    static void OnTimer(BusTimer timer);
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
    // The bus's callbacks of the subscriptions.
    static int OnNotification(const std::string& path, const std::string& method, const std::string& json);
    static void OnSubscriberRemoved(const std::string& path);
    // Retries the subscriptions that are not in place (their object was
    // missing or went away).
    static void ResubscribeHandler();
    static void SendLog(const std::string& text, eLogLevel level);
    // The bus of the running loop (null outside RunUbusWrapper).
    static IBus* Bus() { return iBus.get(); }

private:
    static std::unique_ptr<IBus> iBus;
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
