// The bus itself, over the line protocol as the module's client speaks it:
// objects, calls, subscriptions, events, the built-in gatewayd and service,
// and what the daemon does with lines it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UbusDoubleHarness.h"

namespace {

using namespace Tarnweld::Simulators::Ubus::Testing;
using ::testing::MatchesRegex;

// Each test starts a Daemon of its own and compares replies and pushed messages as exact text, so
// key order and spacing in the expected strings count. Request sends one line and takes one reply,
// which carries the seq of the line it answers, while Next waits for whatever else the bus sends.
// The built-in gatewayd is steered through the script file, and its calls show up in the record
// and log files. Steps within a test build on each other, since objects, subscriptions and
// listeners stay in force until their client or the daemon goes.
TEST(Bus, RefusesBadLinesAndKeepsServing)
{
    Daemon bus;
    Client client(bus.Socket());
    // The 100 nested arrays are well-formed JSON, yet the line that carries them is answered with
    // seq 0 although it holds a 7: the nesting gets it turned down before its seq is used.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // The seq of the reply tells how far a line got. It is 0 when the line has no usable integer
    // seq, so the string "7" and 1.5 both end up there; from {"seq":7} on, the client gets its own
    // number back. Status 2 is a malformed request, 3 an unknown method and 4 an unknown object.
    const struct {
        std::string line;
        const char* reply;
    } cases[] = {
        {"not json", R"({"seq":0,"status":2})"},
        {"", R"({"seq":0,"status":2})"},
        {"[1,2]", R"({"seq":0,"status":2})"},
        {R"({"op":"list"})", R"({"seq":0,"status":2})"},
        {R"({"seq":"7","op":"list"})", R"({"seq":0,"status":2})"},
        {R"({"seq":1.5,"op":"list"})", R"({"seq":0,"status":2})"},
        {R"({"seq":7,"op":"list","x":)" + deep + "}", R"({"seq":0,"status":2})"},
        {R"({"seq":7})", R"({"seq":7,"status":2})"},
        {R"({"seq":8,"op":"fly"})", R"({"seq":8,"status":2})"},
        {R"({"seq":9,"op":"invoke","object":"uci","method":"get","data":[]})", R"({"seq":9,"status":2})"},
        {R"({"seq":10,"op":"invoke","object":"nobody","method":"get"})", R"({"seq":10,"status":4})"},
        {R"({"seq":11,"op":"invoke","object":"uci","method":"fly"})", R"({"seq":11,"status":3})"},
        {R"({"seq":12,"op":"lookup"})", R"({"seq":12,"status":2})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        // All rows share one connection, so each reply also shows that the bad line before it
        // neither closed the connection nor left a stray answer behind.
        EXPECT_EQ(client.Request(row.line), row.reply);
    }
    // A message over 1 MiB costs its sender the connection, nobody else.
    Client flooder(bus.Socket());
    // These 1,048,577 bytes are one more than the limit and contain no newline, so the daemon has
    // to give up on a line that has not ended yet.
    flooder.SendRaw(std::string(1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(flooder.HungUp());
    EXPECT_EQ(client.Request(R"({"seq":13,"op":"list"})"),
              R"({"seq":13,"status":0,"data":{"objects":["gatewayd","service","uci"]}})");
    const std::string log = ReadText(bus.Log());
    // The replies carry a bare status; the reason for a refusal is found only in the daemon's log.
    EXPECT_NE(log.find("not JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("longer than 1 MiB"), std::string::npos) << log;
}

TEST(Bus, ClientObjectsLiveAsLongAsTheirClient)
{
    Daemon bus;
    // Held by pointer so that the test can disconnect this client midway while the other one stays
    // connected.
    auto owner = std::make_unique<Client>(bus.Socket());
    Client other(bus.Socket());
    // Listening has to start before the object is added, or the add event would be missed. The
    // trailing * covers the remove event further down as well.
    EXPECT_EQ(other.Request(R"({"seq":1,"op":"listen","pattern":"ubus.object.*"})"), R"({"seq":1,"status":0})");
    EXPECT_EQ(owner->Request(R"({"seq":1,"op":"add_object","name":"probe"})"), R"({"seq":1,"status":0})");
    // The daemon picks the id, so only its form is checked. With value_or a message that never
    // comes fails the match instead of throwing.
    EXPECT_THAT(other.Next().value_or(""),
                MatchesRegex(R"(\{"op":"event","type":"ubus.object.add","data":\{"id":[0-9]+,"path":"probe"\}\})"));

    // The rows run in order, and each client counts its own seq, which is why 2, 3 and 4 occur
    // twice. A taken name, an empty name and a subscription to one's own object are refused with
    // 2. Removing another client's object gets 4, as if it did not exist, and the later list still
    // shows probe. Subscribing twice succeeds both times.
    const struct {
        Client* from;
        const char* request;
        const char* reply;
    } cases[] = {
        {owner.get(), R"({"seq":2,"op":"add_object","name":"probe"})", R"({"seq":2,"status":2})"},
        {owner.get(), R"({"seq":3,"op":"add_object","name":""})", R"({"seq":3,"status":2})"},
        {owner.get(), R"({"seq":4,"op":"subscribe","object":"probe"})", R"({"seq":4,"status":2})"},
        {&other, R"({"seq":2,"op":"lookup","object":"probe"})", R"({"seq":2,"status":0})"},
        {&other, R"({"seq":3,"op":"invoke","object":"probe","method":"anything"})", R"({"seq":3,"status":3})"},
        {&other, R"({"seq":4,"op":"remove_object","name":"probe"})", R"({"seq":4,"status":4})"},
        {&other, R"({"seq":5,"op":"subscribe","object":"probe"})", R"({"seq":5,"status":0})"},
        {&other, R"({"seq":6,"op":"subscribe","object":"probe"})", R"({"seq":6,"status":0})"},
        {&other, R"({"seq":7,"op":"list"})",
         R"({"seq":7,"status":0,"data":{"objects":["gatewayd","probe","service","uci"]}})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(row.from->Request(row.request), row.reply);
    }

    owner.reset();  // disconnects
    // Two subscriptions were accepted, but only one removed message comes: the next thing read is
    // already the remove event.
    EXPECT_EQ(other.Next().value_or(""), R"({"op":"removed","object":"probe"})");
    EXPECT_THAT(other.Next().value_or(""),
                MatchesRegex(R"(\{"op":"event","type":"ubus.object.remove","data":\{"id":[0-9]+,"path":"probe"\}\})"));
    EXPECT_EQ(other.Request(R"({"seq":8,"op":"lookup","object":"probe"})"), R"({"seq":8,"status":4})");
    EXPECT_EQ(other.Request(R"({"seq":9,"op":"unsubscribe","object":"probe"})"), R"({"seq":9,"status":4})");
}

TEST(Bus, EventsReachMatchingListenersButNotTheirSender)
{
    Daemon bus;
    Client exact(bus.Socket()), prefix(bus.Socket()), all(bus.Socket()), elsewhere(bus.Socket()), sender(bus.Socket());
    // The sender listens to everything too, so its silence below can only come from being the
    // sender, not from a pattern that fails to match.
    const std::pair<Client*, const char*> listeners[] = {{&exact, "tarnweld.test"},
                                                         {&prefix, "tarnweld.*"},
                                                         {&all, "*"},
                                                         {&elsewhere, "tarnweld.other"},
                                                         {&sender, "*"}};
    for (const auto& listener : listeners) {
        EXPECT_EQ(
            listener.first->Request(std::string(R"({"seq":1,"op":"listen","pattern":")") + listener.second + "\"}"),
            R"({"seq":1,"status":0})");
    }
    EXPECT_EQ(sender.Request(R"({"seq":2,"op":"send","type":"tarnweld.test","data":{"n":1}})"),
              R"({"seq":2,"status":0})");
    const std::string event = R"({"op":"event","type":"tarnweld.test","data":{"n":1}})";
    EXPECT_EQ(exact.Next(), event);
    EXPECT_EQ(prefix.Next(), event);
    EXPECT_EQ(all.Next(), event);
    // Silence can only be checked by waiting. The matching listeners have their copy by now, so a
    // short 200 ms is enough of a bound here.
    EXPECT_EQ(elsewhere.Next(200), std::nullopt);
    EXPECT_EQ(sender.Next(200), std::nullopt);

    // The bus announces its objects with ubus.object.add itself; a client that sends this type is
    // refused with 6. Event data must be an object, so an array gets 2.
    EXPECT_EQ(sender.Request(R"({"seq":3,"op":"send","type":"ubus.object.add","data":{}})"), R"({"seq":3,"status":6})");
    EXPECT_EQ(sender.Request(R"({"seq":4,"op":"send","type":"x","data":[]})"), R"({"seq":4,"status":2})");
    const auto sent = bus.Cli({"send", "tarnweld.test", R"({"n":2})"});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    EXPECT_EQ(exact.Next(), R"({"op":"event","type":"tarnweld.test","data":{"n":2}})");
}

TEST(Bus, GatewaydRecordsNotifiesAndAnswersAsScripted)
{
    Daemon bus;
    // A script line holds a method, the status to answer and a delay in milliseconds. The line
    // that does not fit is skipped, and the last line for a method wins: SetGPIO answers 0 below,
    // not 6. SetGPIODir has no line and gets 0 at once.
    WriteText(bus.Script(), "SetLed 0 300\nSetGPIO 6 0\nnot a script line\nSetGPIO 0 0\n");
    Client caller(bus.Socket());
    Client watcher(bus.Socket());
    EXPECT_EQ(watcher.Request(R"({"seq":1,"op":"subscribe","object":"gatewayd"})"), R"({"seq":1,"status":0})");

    // The delayed answer comes after everything asked meanwhile.
    const auto start = std::chrono::steady_clock::now();
    // Sent raw because Request would wait for the answer, which is due only after 300 ms; the two
    // calls that follow must overtake it.
    caller.SendRaw(R"({"seq":1,"op":"invoke","object":"gatewayd","method":"SetLed","data":{"led":"status","on":true}})"
                   "\n");
    EXPECT_EQ(caller.Request(R"({"seq":2,"op":"invoke","object":"gatewayd","method":"SetGPIO","data":{"pin":4}})"),
              R"({"seq":2,"status":0})");
    EXPECT_EQ(caller.Request(R"({"seq":3,"op":"invoke","object":"gatewayd","method":"SetGPIODir"})"),
              R"({"seq":3,"status":0})");
    EXPECT_EQ(caller.Next(), R"({"seq":1,"status":0})");
    // The bound lies 50 ms under the scripted 300 ms to leave room for timer differences. There is
    // no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    // Notifications follow the order of the calls, not of the answers: SetLed is first here
    // although it was answered last. A call without data is passed on and recorded with {}.
    EXPECT_EQ(watcher.Next(),
              R"({"op":"notify","object":"gatewayd","method":"SetLed","data":{"led":"status","on":true}})");
    EXPECT_EQ(watcher.Next(), R"({"op":"notify","object":"gatewayd","method":"SetGPIO","data":{"pin":4}})");
    EXPECT_EQ(watcher.Next(), R"({"op":"notify","object":"gatewayd","method":"SetGPIODir","data":{}})");
    EXPECT_EQ(ReadText(bus.Record()),
              "gatewayd SetLed {\"led\":\"status\",\"on\":true}\n"
              "gatewayd SetGPIO {\"pin\":4}\n"
              "gatewayd SetGPIODir {}\n");

    // The script is read at every call; a caller gone before its delayed
    // answer changes nothing for the others.
    WriteText(bus.Script(), "SetGPIO 6 0\nSetLed 0 100\n");
    EXPECT_EQ(caller.Request(R"({"seq":4,"op":"invoke","object":"gatewayd","method":"SetGPIO"})"),
              R"({"seq":4,"status":6})");
    {
        // The inner scope disconnects this client right after sending, well before its answer is
        // due at 100 ms.
        Client leaver(bus.Socket());
        leaver.SendRaw(R"({"seq":1,"op":"invoke","object":"gatewayd","method":"SetLed"})"
                       "\n");
    }
    // Waits past the 100 ms, so that the answer falls due with nobody there to take it before the
    // lookup tests that the daemon still serves.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(caller.Request(R"({"seq":5,"op":"lookup","object":"gatewayd"})"), R"({"seq":5,"status":0})");
    EXPECT_NE(ReadText(bus.Log()).find("not a script line"), std::string::npos);
}

TEST(Bus, ALateObjectComesUpAfterItsDelay)
{
    // The -o option names the objects to offer, so service is absent from both lists below, and -l
    // holds gatewayd back for 300 ms.
    Daemon bus({"-o", "uci,gatewayd", "-l", "gatewayd=300"});
    Client client(bus.Socket());
    // This request and the two after it have to get through within the 300 ms: the first two
    // expect gatewayd to be absent, and the listener must be in place before the add event.
    EXPECT_EQ(client.Request(R"({"seq":1,"op":"subscribe","object":"gatewayd"})"), R"({"seq":1,"status":4})");
    EXPECT_EQ(client.Request(R"({"seq":2,"op":"list"})"), R"({"seq":2,"status":0,"data":{"objects":["uci"]}})");
    EXPECT_EQ(client.Request(R"({"seq":3,"op":"listen","pattern":"ubus.object.add"})"), R"({"seq":3,"status":0})");
    EXPECT_THAT(client.Next().value_or(""),
                MatchesRegex(R"(\{"op":"event","type":"ubus.object.add","data":\{"id":[0-9]+,"path":"gatewayd"\}\})"));
    EXPECT_EQ(client.Request(R"({"seq":4,"op":"subscribe","object":"gatewayd"})"), R"({"seq":4,"status":0})");
    EXPECT_EQ(client.Request(R"({"seq":5,"op":"list"})"),
              R"({"seq":5,"status":0,"data":{"objects":["gatewayd","uci"]}})");
}

TEST(Bus, CommandLine)
{
    Daemon bus;
    Daemon bare({}, false);
    // The answer takes 2000 ms while the call in the table waits 0.2 s, so the command line gives
    // up first and exits with 7.
    WriteText(bus.Script(), "SetLed 0 2000\n");
    const struct {
        const Daemon* on;
        std::vector<std::string> arguments;
        int exitStatus;
        const char* out;
        const char* err;
    } cases[] = {
        {&bus, {"list"}, 0, "gatewayd\nservice\nuci\n", ""},
        {&bus, {"call", "service", "event", R"({"type":"boot","data":{}})"}, 0, "", ""},
        {&bus, {"call", "uci", "get", R"({"config":"nope"})"}, 4, "", "Command failed: Not found\n"},
        {&bare, {"call", "uci", "get", R"({"config":"network"})"}, 4, "", "Command failed: Not found\n"},
        {&bus, {"call", "uci", "get", "not json"}, 2, "", "Failed to parse message data\n"},
        {&bus, {"-T", "0.2", "call", "gatewayd", "SetLed"}, 7, "", "Command failed: Request timed out\n"},
        {&bus, {"call", "uci"}, 2, "", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        const auto result = row.on->Cli(row.arguments);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(result.out, row.out);
        // A null err leaves stderr unchecked, as for the incomplete call, where just the exit
        // status and the empty output count.
        if (row.err != nullptr) {
            EXPECT_EQ(result.err, row.err);
        }
    }
    // The timed-out SetLed is in the record all the same: giving up on the answer does not take
    // back the call. The uci calls leave no entry.
    EXPECT_EQ(ReadText(bus.Record()), "service event {\"type\":\"boot\",\"data\":{}}\ngatewayd SetLed {}\n");
    // Runs the program directly with a socket path where no daemon listens. Exit status 10 keeps a
    // failed connection apart from the statuses a call can return in the table above.
    const auto nobody =
        Tarnweld::Testing::RunProcess({DoubleProgram(), "-s", (bus.Folder() / "nobody.sock").string(), "list"});
    EXPECT_EQ(nobody.exitStatus, 10);
    EXPECT_EQ(nobody.err, "Failed to connect to ubus\n");
}

TEST(Bus, OwnsItsSocketAndStopsCleanly)
{
    Daemon bus;
    struct stat socket {};
    ASSERT_EQ(::stat(bus.Socket().c_str(), &socket), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone. 0600 leaves
    // the socket to the user who owns it.
    EXPECT_EQ(socket.st_mode & 0777, 0600u);

    // A daemon that died leaves its socket file; the next one takes its place.
    bus.Kill();
    // Makes sure the leftover file is really there, as binding to an existing path fails and the
    // restart has to deal with that.
    EXPECT_TRUE(std::filesystem::exists(bus.Socket()));
    bus.Restart();
    Client client(bus.Socket());
    EXPECT_EQ(client.Request(R"({"seq":1,"op":"lookup","object":"uci"})"), R"({"seq":1,"status":0})");

    // Unlike the kill above, an ordered stop exits with 0, closes the connection of the client
    // still attached and removes the socket file.
    EXPECT_EQ(bus.Stop(), 0);
    EXPECT_TRUE(client.HungUp());
    EXPECT_FALSE(std::filesystem::exists(bus.Socket()));
}

}  // namespace
