#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BuiltinObjects.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

// What ubusd does, over the line protocol: objects by name, calls, answers
// (now or later), subscriptions and notifications, events by pattern. It
// knows nothing of sockets; the daemon feeds it lines and carries its
// messages.
class Bus : private IBusContext {
public:
    using TClientId = std::uint64_t;  // never reused; 0 is the daemon itself

    struct SHooks {
        std::function<void(TClientId, const std::string&)> send;  // one message, no newline
        std::function<void(int ms, std::function<void()>)> schedule;
        TLog log;
    };

    explicit Bus(SHooks hooks);

    // On the bus after delayMs (at once for 0).
    void AddBuiltin(const std::string& name, std::unique_ptr<IBuiltinObject> object, int delayMs);

    void Connect(TClientId client);
    // Drops the client's subscriptions, listeners and objects.
    void Disconnect(TClientId client);
    void Handle(TClientId client, const std::string& line);

private:
    struct SObject {
        std::uint32_t id = 0;
        TClientId owner = 0;
        IBuiltinObject* builtin = nullptr;  // null for a client's object
    };
    struct SClient {
        std::set<std::string> subscriptions;
        std::vector<std::string> patterns;
        std::set<std::string> objects;
    };

    SAnswer Lookup(TClientId client, const rapidjson::Value& request);
    SAnswer Call(TClientId client, const rapidjson::Value& request);
    SAnswer Subscribe(TClientId client, const rapidjson::Value& request);
    SAnswer Unsubscribe(TClientId client, const rapidjson::Value& request);
    SAnswer Listen(TClientId client, const rapidjson::Value& request);
    SAnswer AddObject(TClientId client, const rapidjson::Value& request);
    SAnswer RemoveObject(TClientId client, const rapidjson::Value& request);
    SAnswer List(TClientId client, const rapidjson::Value& request);
    SAnswer Send(TClientId client, const rapidjson::Value& request);

    void BringUp(const std::string& name, TClientId owner, IBuiltinObject* builtin);
    void TakeDown(const std::string& name);
    // ubusd never loops an event back to the client that sent it.
    void Deliver(TClientId sender, const std::string& type, const std::string& data);
    void Refuse(TClientId client, std::int64_t seq, const std::string& why, const std::string& line);

    void Notify(const std::string& object, const std::string& method, const std::string& data) override;
    SAnswer Invoke(const std::string& object, const std::string& method, const rapidjson::Value& data) override;

    SHooks hooks_;
    std::map<std::string, std::unique_ptr<IBuiltinObject>> builtins_;
    std::map<std::string, SObject> objects_;  // on the bus now, sorted for "list"
    std::map<TClientId, SClient> clients_;
    std::uint32_t nextObjectId_ = 1;
};

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
