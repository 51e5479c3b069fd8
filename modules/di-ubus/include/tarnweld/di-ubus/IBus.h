#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

// Status codes of the system bus, numbered as libubus numbers them.
enum BusStatus : int {
    BUS_STATUS_OK = 0,
    BUS_STATUS_INVALID_COMMAND = 1,
    BUS_STATUS_INVALID_ARGUMENT = 2,
    BUS_STATUS_METHOD_NOT_FOUND = 3,
    BUS_STATUS_NOT_FOUND = 4,
    BUS_STATUS_NO_DATA = 5,
    BUS_STATUS_PERMISSION_DENIED = 6,
    BUS_STATUS_TIMEOUT = 7,
    BUS_STATUS_NOT_SUPPORTED = 8,
    BUS_STATUS_UNKNOWN_ERROR = 9,
    BUS_STATUS_CONNECTION_FAILED = 10,
};

// The bus's own text for a status ("Success", "Not found", ...), the words
// libubus's ubus_strerror gives; "Unknown error" for a code it does not know.
const char* BusStatusText(int status);

// The one-shot timers of the bus loop. Arming a pending timer again moves it.
enum class BusTimer { AutoConnect, CommandPoller, InitialUciPoll, ResendConfig, Resubscribe };
constexpr int kBusTimerCount = 5;

// What the bus hands back to the loop's owner. Every call arrives on the loop
// thread, from inside IBus::Run().
struct BusCallbacks {
    std::function<void(BusTimer)> timer;
    // The connection broke (the daemon went away); the bus is disconnected.
    std::function<void()> connectionLost;
    // A notification from a subscribed object; the result answers it.
    std::function<int(const std::string& object, const std::string& method, const std::string& json)> notification;
    // A subscribed object left the bus: the subscription is gone.
    std::function<void(const std::string& object)> subscriptionLost;
    // A bus event whose type matched a pattern given to ListenEvents.
    std::function<void(const std::string& type, const std::string& json)> event;
};

// Everything the module does with the system bus, and nothing more: the event
// loop with its timers, the connection, and the five kinds of bus traffic.
// Two implementations exist: the libubus adapter (where OpenWrt's libraries
// are installed) and the client of the project's bus double (sim/ubus).
// JSON texts are compact, as libubox formats a message (lists as arrays).
//
// Threads: End() may be called from any thread; everything else belongs to
// the thread that runs the loop.
class IBus {
public:
    virtual ~IBus() = default;

    // Loop: Init() before Run(); Run() returns once End() was called while it
    // ran (an End() before Run() is the caller's to remember); Done() frees
    // what Init() made, the connection included.
    virtual void Init(BusCallbacks callbacks) = 0;
    virtual void Run() = 0;
    virtual void End() = 0;
    virtual bool Ending() const = 0;
    virtual void Done() = 0;
    virtual void ArmTimer(BusTimer timer, int milliseconds) = 0;
    virtual bool TimerPending(BusTimer timer) const = 0;

    // Connects to the daemon at the socket path (empty: the bus's default
    // socket), dropping an older connection first; 0 or a status. Nothing of
    // an older connection (subscriptions, listeners, the own object) survives.
    virtual int Connect(const std::string& socketPath) = 0;
    virtual void Disconnect() = 0;

    virtual int LookUp(const std::string& object) = 0;
    // json: the message (empty: none). The answer, when the method gave one
    // and the call succeeded, goes to *answer.
    virtual int Invoke(const std::string& object, const std::string& method, const std::string& json, int timeoutMs,
                       std::string* answer) = 0;
    virtual int Subscribe(const std::string& object) = 0;
    virtual int ListenEvents(const std::string& pattern) = 0;
    // The module's own object (no methods); replaces an earlier one.
    virtual int AddObject(const std::string& name) = 0;
};

// The bus of this build of the module (defined by the linked implementation).
std::unique_ptr<IBus> CreateBus();

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
