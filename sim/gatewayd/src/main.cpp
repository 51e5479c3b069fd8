// Stand-ins for the two bus objects that OpenWrt's base system does not have:
// "gatewayd" (the vendor's GPIO and LED daemon) and "service" (the process
// manager's object, as far as configuration changes go). Written with the real
// libubus; see README.md.

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace {

// Kept at file scope because the libubus and uloop callbacks below have no parameter through which
// main could hand them over.
std::string gRecordPath;
std::string gScriptPath;
struct ubus_auto_conn gConnection;
struct blob_buf gBuffer;

// Opens and closes the file for each line, so a process that follows the record sees a line as
// soon as the call returns.
void Record(const std::string& line)
{
    std::ofstream record(gRecordPath, std::ios::app);
    record << line << '\n';
}

// Gives the message as JSON text, or "{}" when there is no message or it cannot be formatted. The
// text comes from malloc, so it is copied into the string and then freed here.
std::string Json(struct blob_attr* message)
{
    if (message == nullptr) {
        return "{}";
    }
    char* text = blobmsg_format_json(message, true);
    std::string json = text != nullptr ? text : "{}";
    std::free(text);
    return json;
}

// The script: lines "<method> <status> <delay ms>", read at every call; the
// last line for a method wins. No line: status 0, no delay.
void Scripted(const std::string& method, int& status, int& delayMs)
{
    // Set first, so that a missing script, or one without a line for the method, leaves the
    // defaults.
    status = 0;
    delayMs = 0;
    if (gScriptPath.empty()) {
        return;
    }
    std::ifstream script(gScriptPath);
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string name;
        int lineStatus = 0;
        int lineDelay = 0;
        // The fields are read into temporaries and taken over only when all three parse, so a
        // broken line changes nothing. With "SetLed 4 200" followed by "SetLed 0 0" the result is
        // status 0 and no delay.
        if (words >> name >> lineStatus >> lineDelay && name == method) {
            status = lineStatus;
            delayMs = lineDelay;
        }
    }
}

// An answer that waits for its scripted delay.
struct SDeferred {
    // uloop keeps a pointer to this member while the timer runs, so the object must not move or be
    // freed before the timer fires.
    struct uloop_timeout timeout = {};
    struct ubus_request_data request = {};
    int status = 0;
};
// Owns the answers still waiting. Holding them by pointer keeps their addresses fixed when they
// are moved into the list.
std::list<std::unique_ptr<SDeferred>> gDeferred;

// uloop hands over only the timer's address, so the entry is found by comparing addresses. The
// request lives inside the entry and must be completed before the erase, which also ends the use
// of the iterator.
void CompleteDeferred(struct uloop_timeout* timeout)
{
    for (auto it = gDeferred.begin(); it != gDeferred.end(); ++it) {
        if (&(*it)->timeout == timeout) {
            ubus_complete_deferred_request(&gConnection.ctx, &(*it)->request, (*it)->status);
            gDeferred.erase(it);
            return;
        }
    }
}

// Declared ahead because of a cycle: GatewayCall notifies through this object, whose method table
// in turn names GatewayCall.
extern struct ubus_object gGateway;

// Records the call and notifies subscribers before it looks at the script, so both happen at once
// even for a call that is scripted to fail or to answer late.
int GatewayCall(struct ubus_context* context, struct ubus_object*, struct ubus_request_data* request,
                const char* method, struct blob_attr* message)
{
    Record(std::string("gatewayd ") + method + " " + Json(message));
    // Subscribers hear of every call: the method's name with its arguments.
    ubus_notify(context, &gGateway, method, message, -1);
    int status = 0;
    int delayMs = 0;
    Scripted(method, status, delayMs);
    // A zero or negative delay answers directly through the return value.
    if (delayMs <= 0) {
        return status;
    }
    auto deferred = std::make_unique<SDeferred>();
    deferred->status = status;
    deferred->timeout.cb = CompleteDeferred;
    // Once the request is deferred, the return value 0 below does not end the call for the client;
    // the scripted status follows from CompleteDeferred.
    ubus_defer_request(context, request, &deferred->request);
    uloop_timeout_set(&deferred->timeout, delayMs);
    gDeferred.push_back(std::move(deferred));
    return 0;
}

const struct blobmsg_policy* const kAnyPolicy = nullptr;

struct ubus_method gGatewayMethods[] = {
    {"SetGPIO", GatewayCall, 0, 0, kAnyPolicy, 0},
    {"SetGPIODir", GatewayCall, 0, 0, kAnyPolicy, 0},
    {"SetLed", GatewayCall, 0, 0, kAnyPolicy, 0},
};
// The count must match the method table, here and again where main fills in the object.
struct ubus_object_type gGatewayType = {"gatewayd", 0, gGatewayMethods, 3};
// Stays without a name until main selects it; Connected takes a null name to mean that the object
// is not offered.
struct ubus_object gGateway = {};

struct ubus_object gService = {};

// rpcd calls "event" with {"type": "config.change", "data": {"package": <config>}}
// on every commit; the router's process manager then tells its subscribers.
int ServiceEvent(struct ubus_context* context, struct ubus_object* object, struct ubus_request_data*,
                 const char* method, struct blob_attr* message)
{
    Record(std::string("service ") + method + " " + Json(message));
    // These values index both policy and found, so the policy entries must stay in this order.
    enum { TYPE, DATA };
    const struct blobmsg_policy policy[] = {{"type", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_TABLE}};
    struct blob_attr* found[2] = {};
    blobmsg_parse(policy, 2, found, blob_data(message), blob_len(message));
    // An absent field, or one of the wrong type, is left null by the parser, so the null test has
    // to come before the string is read. Other events are accepted with status 0 but not passed
    // on.
    if (found[TYPE] == nullptr || std::strcmp(blobmsg_get_string(found[TYPE]), "config.change") != 0 ||
        found[DATA] == nullptr) {
        return 0;
    }
    const struct blobmsg_policy packagePolicy = {"package", BLOBMSG_TYPE_STRING};
    struct blob_attr* package = nullptr;
    // A nested table carries its own name header, so its content is reached with blobmsg_data, not
    // with blob_data as for the outer message.
    blobmsg_parse(&packagePolicy, 1, &package, blobmsg_data(found[DATA]), blobmsg_data_len(found[DATA]));
    if (package == nullptr) {
        return 0;
    }
    // The buffer is shared by all calls; initialising it drops the previous content. A package
    // "network" goes out as {"config": "network"}.
    blob_buf_init(&gBuffer, 0);
    blobmsg_add_string(&gBuffer, "config", blobmsg_get_string(package));
    Record(std::string("service notify config.change ") + Json(gBuffer.head));
    ubus_notify(context, object, "config.change", gBuffer.head, -1);
    return 0;
}

struct ubus_method gServiceMethods[] = {
    {"event", ServiceEvent, 0, 0, kAnyPolicy, 0},
};
struct ubus_object_type gServiceType = {"service", 0, gServiceMethods, 1};

void Connected(struct ubus_context* context)
{
    if (gGateway.name != nullptr) {
        ubus_add_object(context, &gGateway);
    }
    if (gService.name != nullptr) {
        ubus_add_object(context, &gService);
    }
    // Written after the objects are added, so whoever waits for this line does not call before
    // registration was attempted.
    Record("connected");
}

void Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s -s SOCKET -r RECORD [-c SCRIPT] [-o gatewayd|service|both]\n"
                 "  SCRIPT lines: <method> <ubus status> <delay ms>, read at every call\n",
                 program);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socket;
    std::string objects = "both";
    int option = 0;
    while ((option = getopt(argc, argv, "s:r:c:o:h")) != -1) {
        switch (option) {
        case 's':
            socket = optarg;
            break;
        case 'r':
            gRecordPath = optarg;
            break;
        case 'c':
            gScriptPath = optarg;
            break;
        case 'o':
            objects = optarg;
            break;
        default:
            Usage(argv[0]);
            return 2;
        }
    }
    if (gRecordPath.empty() || (objects != "both" && objects != "gatewayd" && objects != "service")) {
        Usage(argv[0]);
        return 2;
    }
    // "both" passes this test and the next one, so it fills in both objects.
    if (objects != "service") {
        gGateway.name = "gatewayd";
        gGateway.type = &gGatewayType;
        gGateway.methods = gGatewayMethods;
        gGateway.n_methods = 3;
    }
    if (objects != "gatewayd") {
        gService.name = "service";
        gService.type = &gServiceType;
        gService.methods = gServiceMethods;
        gService.n_methods = 1;
    }
    // The loop must be set up before connecting, since a failed connection attempt is retried
    // through a uloop timer.
    uloop_init();
    // A null path selects the default socket of libubus. The pointer goes into socket, which
    // outlives the connection because it is local to main.
    gConnection.path = socket.empty() ? nullptr : socket.c_str();
    gConnection.cb = Connected;
    ubus_auto_connect(&gConnection);
    uloop_run();
    ubus_auto_shutdown(&gConnection);
    uloop_done();
    return 0;
}
