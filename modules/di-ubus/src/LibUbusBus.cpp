// The system bus through OpenWrt's libubus and libubox's uloop. Deliberately
// thin: every decision (when to reconnect, what to subscribe, what to poll)
// is the wrapper's and runs the same against the bus double; only the
// library calls live here. Built only where libubus is installed.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "tarnweld/di-ubus/IBus.h"

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace Tarnweld {
namespace DeviceInterfaces {
namespace Ubus {

namespace {

// The compact JSON text of a blob message ("{}" for none), lists as arrays.
std::string Json(struct blob_attr* message)
{
    if (message == nullptr) {
        return "{}";
    }
    // The text is allocated with malloc and belongs to the caller, hence the copy and the free
    // below. The true asks for the enclosing braces, and the indent of -1 keeps everything on one
    // line.
    char* text = blobmsg_format_json_with_cb(message, true, nullptr, nullptr, -1);
    if (text == nullptr) {
        return "{}";
    }
    std::string json(text);
    std::free(text);
    return json;
}

class LibUbusBus;
// libubus and uloop callbacks carry no pointer of ours; one bus per process.
LibUbusBus* gBus = nullptr;

// uloop hands back only the address of the timeout, from which OnTimeout works out the enclosing
// STimer and so which timer fired.
struct STimer {
    struct uloop_timeout timeout = {};
    BusTimer which = BusTimer::AutoConnect;
};

// A subscriber object per subscribed path; libubus hands back only its address.
struct SSubscriber {
    struct ubus_subscriber subscriber = {};
    std::string path;
    bool registered = false;  // exists on the current connection
};

class LibUbusBus : public IBus {
public:
    // The most recently made bus receives the callbacks. The destructor clears the pointer only if
    // it is still its own, so an older bus going away does not cut off a newer one.
    LibUbusBus() { gBus = this; }
    ~LibUbusBus() override
    {
        if (gBus == this) {
            gBus = nullptr;
        }
    }

    void Init(BusCallbacks callbacks) override
    {
        callbacks_ = std::move(callbacks);
        // The hub owns the process's signals; uloop must not take SIGCHLD.
        uloop_handle_sigchld = false;
        uloop_init();
        // The enum value doubles as the array index, so BusTimer values must run from 0 to
        // kBusTimerCount - 1.
        for (int index = 0; index < kBusTimerCount; ++index) {
            timers_[index] = {};
            timers_[index].which = static_cast<BusTimer>(index);
            timers_[index].timeout.cb = OnTimeout;
        }
    }
    void Run() override { uloop_run(); }
    void End() override { uloop_end(); }
    bool Ending() const override { return uloop_cancelled; }
    void Done() override
    {
        // The connection and the timers are registered with uloop, so they are taken down before
        // the loop itself is.
        Disconnect();
        for (auto& timer : timers_) {
            uloop_timeout_cancel(&timer.timeout);
        }
        uloop_done();
        blob_buf_free(&buffer_);
    }
    void ArmTimer(BusTimer timer, int milliseconds) override
    {
        // Setting a timer that is already pending restarts it with the new delay.
        uloop_timeout_set(&timers_[static_cast<int>(timer)].timeout, milliseconds);
    }
    bool TimerPending(BusTimer timer) const override { return timers_[static_cast<int>(timer)].timeout.pending; }

    // Drops any earlier connection first, so it serves for reconnecting too. An empty path becomes
    // a null pointer, which makes libubus use its default socket.
    int Connect(const std::string& socketPath) override
    {
        Disconnect();
        if (ubus_connect_ctx(&context_, socketPath.empty() ? nullptr : socketPath.c_str()) != 0) {
            return UBUS_STATUS_CONNECTION_FAILED;
        }
        open_ = true;
        // Set after ubus_connect_ctx, which fills in the context and would overwrite the handler
        // with its own.
        context_.connection_lost = OnConnectionLost;
        ubus_add_uloop(&context_);
        // Ids of the previous connection mean nothing on this one.
        for (auto& subscriber : subscribers_) {
            subscriber.second->registered = false;
        }
        eventHandler_ = {};
        eventHandler_.cb = OnEvent;
        object_ = {};
        objectType_ = {};
        return 0;
    }
    void Disconnect() override
    {
        // Makes repeated calls harmless. After a lost connection open_ is still true, so the next
        // Connect or Done comes through here and releases the context, while the cleared
        // registered flags skip the unregistering.
        if (!open_) {
            return;
        }
        for (auto& subscriber : subscribers_) {
            if (subscriber.second->registered) {
                // Unregistering talks to the bus, so it has to come before the shutdown.
                ubus_unregister_subscriber(&context_, &subscriber.second->subscriber);
                subscriber.second->registered = false;
            }
        }
        ubus_shutdown(&context_);
        open_ = false;
    }

    int LookUp(const std::string& object) override
    {
        std::uint32_t id = 0;
        // Only the status matters here; the id is dropped because Invoke and Subscribe look it up
        // afresh.
        return ubus_lookup_id(&context_, object.c_str(), &id);
    }
    int Invoke(const std::string& object, const std::string& method, const std::string& json, int timeoutMs,
               std::string* answer) override
    {
        std::uint32_t id = 0;
        // Looked up on each call because an object gets a new id when its service restarts.
        const int status = ubus_lookup_id(&context_, object.c_str(), &id);
        if (status != 0) {
            return status;
        }
        // Empties what the previous call left in the shared buffer. With an empty json text the
        // message then simply has no fields.
        blob_buf_init(&buffer_, 0);
        if (!json.empty() && !blobmsg_add_json_from_string(&buffer_, json.c_str())) {
            return UBUS_STATUS_INVALID_ARGUMENT;
        }
        // The call blocks until the answer or the timeout, so the answer pointer stays valid for
        // OnData. If no data comes the string is left untouched, and if several messages come the
        // last one remains.
        return ubus_invoke(&context_, id, method.c_str(), buffer_.head, answer != nullptr ? OnData : nullptr, answer,
                           timeoutMs);
    }
    // Looks up the target, registers our subscriber object if this connection lacks it, then
    // subscribes. The map entry outlives a failure, so a later attempt for the same path reuses
    // the same object.
    int Subscribe(const std::string& object) override
    {
        auto& entry = subscribers_[object];
        if (!entry) {
            entry = std::make_unique<SSubscriber>();
            entry->path = object;
            entry->subscriber.cb = OnNotification;
            entry->subscriber.remove_cb = OnRemoved;
        }
        std::uint32_t id = 0;
        int status = ubus_lookup_id(&context_, object.c_str(), &id);
        if (status == 0 && !entry->registered) {
            status = ubus_register_subscriber(&context_, &entry->subscriber);
            entry->registered = status == 0;
        }
        if (status == 0) {
            status = ubus_subscribe(&context_, &entry->subscriber, id);
            if (status != 0) {
                // Undoes the registration after a failed subscribe, so that flag and bus agree and
                // the next attempt starts afresh.
                ubus_unregister_subscriber(&context_, &entry->subscriber);
                entry->registered = false;
            }
        }
        return status;
    }
    int ListenEvents(const std::string& pattern) override
    {
        // One handler object serves every pattern.
        return ubus_register_event_handler(&context_, &eventHandler_, pattern.c_str());
    }
    int AddObject(const std::string& name) override
    {
        // The old object has to go before objectName_ changes, because its name points into that
        // string.
        ubus_remove_object(&context_, &object_);
        objectName_ = name;
        objectType_ = {};
        // libubus keeps these pointers instead of copying, so name, type and object are all
        // members that last as long as the registration.
        objectType_.name = objectName_.c_str();
        object_ = {};
        object_.name = objectName_.c_str();
        object_.type = &objectType_;
        // The type lists no methods, so the object shows a name on the bus but offers nothing to
        // call.
        return ubus_add_object(&context_, &object_);
    }

private:
    static void OnTimeout(struct uloop_timeout* timeout)
    {
        if (gBus != nullptr && gBus->callbacks_.timer) {
            gBus->callbacks_.timer(container_of(timeout, STimer, timeout)->which);
        }
    }
    static void OnConnectionLost(struct ubus_context* context)
    {
        // Takes the dead socket out of the loop first, even when no bus is left to tell, so that
        // uloop stops polling it.
        uloop_fd_delete(&context->sock);
        if (gBus == nullptr) {
            return;
        }
        // The subscriber objects died with the connection: nothing to remove later.
        for (auto& subscriber : gBus->subscribers_) {
            subscriber.second->registered = false;
        }
        if (gBus->callbacks_.connectionLost) {
            gBus->callbacks_.connectionLost();
        }
    }
    static void OnData(struct ubus_request* request, int, struct blob_attr* message)
    {
        *static_cast<std::string*>(request->priv) = Json(message);
    }
    static int OnNotification(struct ubus_context*, struct ubus_object* object, struct ubus_request_data*,
                              const char* method, struct blob_attr* message)
    {
        // Steps back from the embedded object to its subscriber, whose address PathOf then matches
        // to a path.
        auto* subscriber = container_of(object, struct ubus_subscriber, obj);
        const std::string* path = gBus != nullptr ? gBus->PathOf(subscriber) : nullptr;
        if (path == nullptr || !gBus->callbacks_.notification) {
            return UBUS_STATUS_NO_DATA;
        }
        // The handler's result is returned to libubus as the status of the notification.
        return gBus->callbacks_.notification(*path, method != nullptr ? method : "", Json(message));
    }
    // The watched object has gone, but our subscriber object still exists on the connection. The
    // registered flag therefore stays set, and a later Subscribe skips straight to subscribing.
    static void OnRemoved(struct ubus_context*, struct ubus_subscriber* subscriber, std::uint32_t)
    {
        const std::string* path = gBus != nullptr ? gBus->PathOf(subscriber) : nullptr;
        if (path != nullptr && gBus->callbacks_.subscriptionLost) {
            gBus->callbacks_.subscriptionLost(*path);
        }
    }
    static void OnEvent(struct ubus_context*, struct ubus_event_handler*, const char* type, struct blob_attr* message)
    {
        if (gBus != nullptr && gBus->callbacks_.event) {
            gBus->callbacks_.event(type != nullptr ? type : "", Json(message));
        }
    }

    // Searches by address, as that is all the callbacks are given. The returned pointer stays
    // valid because entries are not erased from the map while the bus lives.
    const std::string* PathOf(const struct ubus_subscriber* subscriber) const
    {
        for (const auto& entry : subscribers_) {
            if (&entry.second->subscriber == subscriber) {
                return &entry.second->path;
            }
        }
        return nullptr;
    }

    BusCallbacks callbacks_;
    STimer timers_[kBusTimerCount];
    struct ubus_context context_ = {};
    // True from a successful connect until Disconnect, so it also stays true after the connection
    // has been lost.
    bool open_ = false;
    // One buffer for every call, as the loop makes one call at a time.
    struct blob_buf buffer_ = {};
    struct ubus_event_handler eventHandler_ = {};
    std::string objectName_;
    struct ubus_object_type objectType_ = {};
    struct ubus_object object_ = {};
    // Subscriber objects must not move while libubus knows them.
    std::map<std::string, std::unique_ptr<SSubscriber>> subscribers_;
};

}  // namespace

std::unique_ptr<IBus> CreateBus()
{
    return std::make_unique<LibUbusBus>();
}

}  // namespace Ubus
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
