/*
 * Routes requests between clients and named objects. Handle takes one JSON line from a client,
 * picks a handler by its "op" and sends back a reply with the request's "seq"; events and notices
 * go out through the same send hook while the handler runs, hence ahead of that reply. The
 * handlers share a table of clients, with their objects, subscriptions and event patterns, and a
 * table of objects now on the bus. Client id 0 stands for the bus itself, as owner of built-in
 * objects and sender of object events, so a real client needs another id.
 */
#include "Bus.h"

#include <algorithm>

#include "Messages.h"
#include "tarnweld/sim/ubus/Json.h"
#include "tarnweld/sim/ubus/Status.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

// Enough of a refused line to recognise it, on one line of the log.
std::string Excerpt(const std::string& line)
{
    constexpr std::size_t kShown = 80;
    std::string shown = line.substr(0, kShown);
    for (char& c : shown) {
        // The cast keeps bytes of 128 and up, which are negative where char is signed, from being
        // taken for control characters.
        if (static_cast<unsigned char>(c) < 32) {
            c = '?';
        }
    }
    return line.size() <= kShown ? shown : shown + "...";
}

// A '*' counts only at the end, as a prefix match: "ubus.*" compares the five characters "ubus."
// and fits "ubus.object.add". A lone "*" compares nothing and fits every type; a '*' elsewhere is
// an ordinary character.
bool Matches(const std::string& pattern, const std::string& type)
{
    if (!pattern.empty() && pattern.back() == '*') {
        return type.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == type;
}

// The name is quoted as JSON because a client may have chosen it. Id 3 and name uci give
// {"id":3,"path":"uci"}.
std::string ObjectEventData(std::uint32_t id, const std::string& name)
{
    return "{\"id\":" + std::to_string(id) + ",\"path\":" + QuoteJson(name) + "}";
}

SAnswer Status(int status)
{
    return {status, std::nullopt, 0};
}

}  // namespace

Bus::Bus(SHooks hooks) : hooks_(std::move(hooks)) {}

void Bus::AddBuiltin(const std::string& name, std::unique_ptr<IBuiltinObject> object, int delayMs)
{
    // The plain pointer is taken before the move; builtins_ owns the object, and the entry in
    // objects_ only points to it.
    IBuiltinObject* builtin = object.get();
    builtins_[name] = std::move(object);
    if (delayMs <= 0) {
        BringUp(name, 0, builtin);
        return;
    }
    // Until the timer fires the name is not on the bus: calls to it get status 4, and a client may
    // register it. The callback holds this, so the Bus must outlive the timer.
    hooks_.schedule(delayMs, [this, name, builtin] {
        if (objects_.count(name) != 0) {
            hooks_.log("built-in object " + name + " cannot come up: a client has taken its name");
            return;
        }
        BringUp(name, 0, builtin);
    });
}

void Bus::Connect(TClientId client)
{
    clients_[client];
}

void Bus::Disconnect(TClientId client)
{
    const auto found = clients_.find(client);
    if (found == clients_.end()) {
        return;
    }
    // Copied because the erase destroys the set. The client goes first so that the removals
    // announced below are not sent to it.
    const std::set<std::string> objects = found->second.objects;
    clients_.erase(found);
    for (const auto& name : objects) {
        TakeDown(name);
    }
}

void Bus::Handle(TClientId client, const std::string& line)
{
    rapidjson::Document request;
    std::string error;
    if (!ParseJson(line, request, error)) {
        Refuse(client, 0, "not JSON: " + error, line);
        return;
    }
    if (!request.IsObject()) {
        Refuse(client, 0, "not a JSON object", line);
        return;
    }
    const auto* seqValue = FindMember(request, "seq");
    // A "seq" of 1.0 or "1" is refused as well. Up to this point a refusal carries 0, since there
    // is no number to echo.
    if (seqValue == nullptr || !seqValue->IsInt64()) {
        Refuse(client, 0, "no integer \"seq\"", line);
        return;
    }
    const std::int64_t seq = seqValue->GetInt64();
    using THandler = SAnswer (Bus::*)(TClientId, const rapidjson::Value&);
    static const std::map<std::string, THandler> handlers = {
        {"lookup", &Bus::Lookup},
        {"invoke", &Bus::Call},
        {"subscribe", &Bus::Subscribe},
        {"unsubscribe", &Bus::Unsubscribe},
        {"listen", &Bus::Listen},
        {"add_object", &Bus::AddObject},
        {"remove_object", &Bus::RemoveObject},
        {"list", &Bus::List},
        {"send", &Bus::Send},
    };
    const auto* op = StringMember(request, "op");
    const auto handler = op != nullptr ? handlers.find(Text(*op)) : handlers.end();
    if (handler == handlers.end()) {
        Refuse(client, seq, "no known \"op\"", line);
        return;
    }
    SAnswer answer = (this->*(handler->second))(client, request);
    std::string reply = ReplyMessage(seq, answer.status, answer.data);
    // The handler's work is already done; only the reply waits. It is captured by value because
    // request and answer are gone when the timer fires, and it is dropped if the client has left
    // by then.
    if (answer.delayMs <= 0) {
        hooks_.send(client, reply);
        return;
    }
    hooks_.schedule(answer.delayMs, [this, client, reply] {
        if (clients_.count(client) != 0) {
            hooks_.send(client, reply);
        }
    });
}

void Bus::Refuse(TClientId client, std::int64_t seq, const std::string& why, const std::string& line)
{
    hooks_.log("client " + std::to_string(client) + ": " + why + ": " + Excerpt(line));
    hooks_.send(client, ReplyMessage(seq, StatusInvalidArgument));
}

SAnswer Bus::Lookup(TClientId, const rapidjson::Value& request)
{
    const auto* object = StringMember(request, "object");
    if (object == nullptr) {
        return Status(StatusInvalidArgument);
    }
    return Status(objects_.count(Text(*object)) != 0 ? StatusOk : StatusNotFound);
}

SAnswer Bus::Call(TClientId, const rapidjson::Value& request)
{
    const auto* object = StringMember(request, "object");
    const auto* method = StringMember(request, "method");
    // Fetched by name alone, not with ObjectMember, which would treat an array or a number as
    // absent and let the call through with empty data.
    const auto* data = FindMember(request, "data");
    if (object == nullptr || method == nullptr || (data != nullptr && !data->IsObject())) {
        return Status(StatusInvalidArgument);
    }
    const auto found = objects_.find(Text(*object));
    if (found == objects_.end()) {
        return Status(StatusNotFound);
    }
    IBuiltinObject* builtin = found->second.builtin;
    // A client's objects have no methods here.
    if (builtin == nullptr || !builtin->HasMethod(Text(*method))) {
        return Status(StatusMethodNotFound);
    }
    // Stands in for absent data, so a built-in object is handed a JSON object in either case.
    const rapidjson::Value empty(rapidjson::kObjectType);
    return builtin->Invoke(Text(*method), data != nullptr ? *data : empty, *this);
}

SAnswer Bus::Subscribe(TClientId client, const rapidjson::Value& request)
{
    const auto* object = StringMember(request, "object");
    if (object == nullptr) {
        return Status(StatusInvalidArgument);
    }
    const auto found = objects_.find(Text(*object));
    if (found == objects_.end()) {
        return Status(StatusNotFound);
    }
    // ubusd refuses a subscription to one's own object.
    if (found->second.owner == client) {
        return Status(StatusInvalidArgument);
    }
    // Kept by name and not by object id; TakeDown clears it, so a client has to subscribe again
    // when the name comes back.
    clients_[client].subscriptions.insert(found->first);
    return Status(StatusOk);
}

SAnswer Bus::Unsubscribe(TClientId client, const rapidjson::Value& request)
{
    const auto* object = StringMember(request, "object");
    if (object == nullptr) {
        return Status(StatusInvalidArgument);
    }
    // Status 4 also after the object has gone, because TakeDown has already removed the
    // subscription.
    return Status(clients_[client].subscriptions.erase(Text(*object)) != 0 ? StatusOk : StatusNotFound);
}

SAnswer Bus::Listen(TClientId client, const rapidjson::Value& request)
{
    const auto* pattern = StringMember(request, "pattern");
    if (pattern == nullptr) {
        return Status(StatusInvalidArgument);
    }
    auto& patterns = clients_[client].patterns;
    // A repeated pattern is accepted but stored once. Patterns stay until the client disconnects,
    // as no "op" takes one back.
    if (std::find(patterns.begin(), patterns.end(), Text(*pattern)) == patterns.end()) {
        patterns.push_back(Text(*pattern));
    }
    return Status(StatusOk);
}

SAnswer Bus::AddObject(TClientId client, const rapidjson::Value& request)
{
    const auto* name = StringMember(request, "name");
    if (name == nullptr || name->GetStringLength() == 0 || objects_.count(Text(*name)) != 0) {
        return Status(StatusInvalidArgument);
    }
    // Noted under the client as well, so that Disconnect can take the object down and RemoveObject
    // can tell whose it is.
    clients_[client].objects.insert(Text(*name));
    BringUp(Text(*name), client, nullptr);
    return Status(StatusOk);
}

SAnswer Bus::RemoveObject(TClientId client, const rapidjson::Value& request)
{
    const auto* name = StringMember(request, "name");
    if (name == nullptr) {
        return Status(StatusInvalidArgument);
    }
    // The erase doubles as the ownership check: a built-in object or another client's object is
    // not in this set and gives status 4.
    if (clients_[client].objects.erase(Text(*name)) == 0) {
        return Status(StatusNotFound);
    }
    TakeDown(Text(*name));
    return Status(StatusOk);
}

SAnswer Bus::List(TClientId, const rapidjson::Value&)
{
    std::string data = "{\"objects\":[";
    bool first = true;
    for (const auto& object : objects_) {
        data += (first ? "" : ",") + QuoteJson(object.first);
        first = false;
    }
    return {StatusOk, data + "]}", 0};
}

SAnswer Bus::Send(TClientId client, const rapidjson::Value& request)
{
    const auto* type = StringMember(request, "type");
    const auto* data = FindMember(request, "data");
    if (type == nullptr || (data != nullptr && !data->IsObject())) {
        return Status(StatusInvalidArgument);
    }
    // ubusd keeps its own event names to itself.
    if (Text(*type).compare(0, 5, "ubus.") == 0) {
        return Status(StatusPermissionDenied);
    }
    // The sender is left out of the delivery, and the answer is status 0 even when nobody listens.
    Deliver(client, Text(*type), data != nullptr ? ToJson(*data) : "{}");
    return Status(StatusOk);
}

// Each arrival gets a fresh id, so a name that leaves and returns is announced under another one.
// The entry is in place before the event goes out. A client's object has a null builtin.
void Bus::BringUp(const std::string& name, TClientId owner, IBuiltinObject* builtin)
{
    const std::uint32_t id = nextObjectId_++;
    objects_[name] = SObject{id, owner, builtin};
    Deliver(0, "ubus.object.add", ObjectEventData(id, name));
}

void Bus::TakeDown(const std::string& name)
{
    const auto found = objects_.find(name);
    if (found == objects_.end()) {
        return;
    }
    // Read before the erase, which invalidates found; the event below still needs it.
    const std::uint32_t id = found->second.id;
    objects_.erase(found);
    const std::string removed = RemovedMessage(name);
    for (auto& client : clients_) {
        if (client.second.subscriptions.erase(name) != 0) {
            hooks_.send(client.first, removed);
        }
    }
    Deliver(0, "ubus.object.remove", ObjectEventData(id, name));
}

// Sends a client the event once, however many of its patterns fit. Sender 0 skips no real client,
// so whoever adds an object can hear of it too.
void Bus::Deliver(TClientId sender, const std::string& type, const std::string& data)
{
    const std::string event = EventMessage(type, data);
    for (const auto& client : clients_) {
        if (client.first == sender) {
            continue;
        }
        const auto& patterns = client.second.patterns;
        if (std::any_of(patterns.begin(), patterns.end(),
                        [&](const std::string& pattern) { return Matches(pattern, type); })) {
            hooks_.send(client.first, event);
        }
    }
}

void Bus::Notify(const std::string& object, const std::string& method, const std::string& data)
{
    const std::string notice = NotifyMessage(object, method, data);
    for (const auto& client : clients_) {
        if (client.second.subscriptions.count(object) != 0) {
            hooks_.send(client.first, notice);
        }
    }
}

// The path for one built-in object calling another: no reply message is made, and a delay in the
// answer is left to the caller. A name held by a client gives status 4 here, where Call gives 3.
SAnswer Bus::Invoke(const std::string& object, const std::string& method, const rapidjson::Value& data)
{
    const auto found = objects_.find(object);
    if (found == objects_.end() || found->second.builtin == nullptr) {
        return Status(StatusNotFound);
    }
    if (!found->second.builtin->HasMethod(method)) {
        return Status(StatusMethodNotFound);
    }
    return found->second.builtin->Invoke(method, data, *this);
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
