// Commands: splitting the word from its argument, the payloads built for each
// word, and the request socket between the module and the bus loop.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "tarnweld/di-ubus/Commands.h"
#include "tarnweld/di-ubus/UbusSockets.h"

namespace {

using namespace Tarnweld::DeviceInterfaces::Ubus;

// Expects the word to be matched with regard to case and the argument to be split off even when
// the word is unknown. Blanks, tabs and newlines between the two are dropped, but a blank after
// the argument stays, as in "my config ".
TEST(CommandSender, SplitsTheWordFromItsArgument)
{
    const std::vector<std::tuple<std::string, UbusCommandID, std::string>> cases = {
        {"set_led   status_led", SET_LED, "status_led"},
        {"set_config", SET_CONFIG, ""},
        {"set_config \t\n", SET_CONFIG, ""},
        {"set_options\tnetwork", SET_OPTIONS, "network"},
        {"drop_config my config ", DROP_CONFIG, "my config "},
        {"set_gpioval\nrelay 1", SET_GPIOVAL, "relay 1"},
        {"set_gpiodir x", SET_GPIODIR, "x"},
        {"SET_LED status", UNKNOWN_COMMAND, "status"},
        {"reboot", UNKNOWN_COMMAND, ""},
        {"", UNKNOWN_COMMAND, ""},
    };
    for (const auto& [command, id, argument] : cases) {
        // Names the input in the failure output, since all cases share the same two expectations.
        SCOPED_TRACE(command);
        const auto split = CommandSender::SplitCommandAndArg(command);
        EXPECT_EQ(split.first, id);
        EXPECT_EQ(split.second, argument);
    }
}

// Folds three outcomes into one comparable value: a marker string when the id has no builder,
// nullopt when the builder refuses its input, and otherwise the payload list. An empty list is a
// success with nothing to add, not a refusal.
std::optional<std::vector<std::string>> Payload(UbusCommandID id, const std::string& argument, const std::string& value)
{
    auto builder = GetCommandPayloadBuilder(id, argument, value);
    if (!builder) {
        return std::vector<std::string>{"<no builder>"};
    }
    return builder->GetCommandPayload();
}

TEST(PayloadBuilders, BuildTheBusArgumentsOrRefuse)
{
    using TPayload = std::optional<std::vector<std::string>>;
    // In payload, nullopt stands for an expected refusal and an empty vector for an accepted
    // command without payload items.
    struct SCase {
        const char* what;
        UbusCommandID id;
        std::string argument;
        std::string value;
        TPayload payload;
    };
    // JSON is compared as text, so member order counts: the checked config name is expected last
    // in an options payload but first in a config payload. Two sections give two separate strings,
    // and an unnamed one has no name member. A LED value must lie in 0 to 255, so 255 passes and
    // 256 is refused, while "12abc" counts as 12. The boolean cases accept "true", "1" and "0" but
    // refuse "yes" and "False".
    const std::vector<SCase> cases = {
        {"options", SET_OPTIONS, "network", R"({"section":"lan","values":{"proto":"dhcp"}})",
         TPayload{{R"({"section":"lan","values":{"proto":"dhcp"},"config":"network"})"}}},
        {"a payload's own config is replaced by the checked one", SET_OPTIONS, "network",
         R"({"config":"wireless","section":"lan","values":{},"config":"system"})",
         TPayload{{R"({"section":"lan","values":{},"config":"network"})"}}},
        {"options without section", SET_OPTIONS, "network", R"({"values":{"proto":"dhcp"}})", std::nullopt},
        {"options with array values", SET_OPTIONS, "network", R"({"section":"lan","values":[]})", std::nullopt},
        {"options not JSON", SET_OPTIONS, "network", "{", std::nullopt},
        {"two sections, the first unnamed", SET_CONFIG, "network",
         "config switch\n option name sw0\nconfig interface lan\n list dns 1.1.1.1\n",
         TPayload{{R"({"config":"network","type":"switch","values":{"name":"sw0"}})",
                   R"({"config":"network","type":"interface","name":"lan","values":{"dns":["1.1.1.1"]}})"}}},
        {"no sections", SET_CONFIG, "network", "", TPayload{std::vector<std::string>{}}},
        {"config without an argument", SET_CONFIG, "", "config x\n", std::nullopt},
        {"config that does not tokenize", SET_CONFIG, "network", "option a b\n", std::nullopt},
        {"drop ignores its value", DROP_CONFIG, "", "anything", TPayload{std::vector<std::string>{}}},
        {"gpio true", SET_GPIOVAL, "relay1", "true", TPayload{{R"({"gpio":"relay1","value":true})"}}},
        {"gpio 0", SET_GPIOVAL, "relay1", "0", TPayload{{R"({"gpio":"relay1","value":false})"}}},
        {"gpio yes", SET_GPIOVAL, "relay1", "yes", std::nullopt},
        {"gpio without a name", SET_GPIOVAL, "", "1", std::nullopt},
        {"direction 1", SET_GPIODIR, "relay1", "1", TPayload{{R"({"gpio":"relay1","direction":true})"}}},
        {"direction False", SET_GPIODIR, "relay1", "False", std::nullopt},
        {"led 255", SET_LED, "status_led", "255", TPayload{{R"({"led":"status_led","value":255})"}}},
        {"led 12 and letters", SET_LED, "status_led", "12abc", TPayload{{R"({"led":"status_led","value":12})"}}},
        {"led with leading blanks", SET_LED, "status_led", "  7", TPayload{{R"({"led":"status_led","value":7})"}}},
        {"led 256", SET_LED, "status_led", "256", std::nullopt},
        {"led -1", SET_LED, "status_led", "-1", std::nullopt},
        {"led letters", SET_LED, "status_led", "on", std::nullopt},
        {"led huge", SET_LED, "status_led", "99999999999999999999999", std::nullopt},
        {"unknown word", UNKNOWN_COMMAND, "x", "1", TPayload{{"<no builder>"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(Payload(test.id, test.argument, test.value), test.payload);
    }
}

// The bus loop's end of the request socket, answering on a thread.
class Receiver {
public:
    // Binds at construction, so the address exists before a test connects its sender to it.
    explicit Receiver(zmq::context_t& context) : receiver_(context, kCommandSocketAddress)
    {
        receiver_.InitCommunication();
    }
    ~Receiver() { receiver_.CleanupCommunication(); }
    // Waits for one request; answers it unless reply is empty.
    std::optional<UbusCommand> Serve(const std::string& reply)
    {
        // The limit lets the server thread end by itself when no request comes, so the test's join
        // cannot hang on it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            auto command = receiver_.ReceiveCommand();
            if (command) {
                // Without a reply the REP socket still owes an answer, and the test must call
                // Reply before the next Serve.
                if (!reply.empty()) {
                    receiver_.Reply(reply);
                }
                return command;
            }
            // ReceiveCommand does not wait, so this pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    // Lets the test send the answer that Serve held back, after the sender has stopped waiting.
    void Reply(const std::string& text) { receiver_.Reply(text); }

private:
    // A ZeroMQ socket must not be used by two threads at once. The test hands this one between the
    // main thread and its server threads, and each start and join keeps those uses apart.
    UbusCommandSocketReceiver receiver_;
};

// Runs three exchanges on one sender: a normal one, one whose reply never comes in time, and one
// that must work after that failure.
TEST(CommandSocket, CarriesCommandsAndRecoversFromAMissingReply)
{
    // Declared first so that it is destroyed last; tearing down a context waits for its sockets to
    // be closed.
    zmq::context_t context;
    Receiver receiver(context);
    // Kept as a separate pointer because the timeout is set on the socket itself further down.
    auto socket = std::make_shared<UbusCommandSocketSender>(context, kCommandSocketAddress);
    CommandSender sender(socket, [](UbusCommandID id, const std::string& argument, const std::string& value) {
        return GetCommandPayloadBuilder(id, argument, value);
    });
    sender.Connect();
    // Far below the default of 2000 ms, so the unanswered request fails quickly, yet well above
    // the 5 ms polling step of Serve.
    socket->SetAwaitReplyTimeout(200);

    std::optional<UbusCommand> seen;
    // SendCommand blocks until its reply, so the other end has to run on its own thread.
    std::thread server([&] { seen = receiver.Serve("Success"); });
    EXPECT_EQ(sender.SendCommand("set_config network", "config a 'x'\nconfig b\n"), "Success");
    // The join comes before seen is read, because the server thread writes it.
    server.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, SET_CONFIG);
    EXPECT_EQ(seen->argument, "network");
    // Each of the two config sections becomes one payload item. The check is an ASSERT because the
    // line after next indexes the second item.
    ASSERT_EQ(seen->payload.size(), 2u);
    EXPECT_EQ(seen->payload[1], R"({"config":"network","type":"b","values":{}})");

    // Nothing is sent for a refused payload or an unknown word.
    EXPECT_EQ(sender.SendCommand("set_led status", "300"), std::nullopt);
    EXPECT_EQ(sender.SendCommand("reboot", ""), std::nullopt);

    // The bus side takes the request but does not answer in time: no reply...
    server = std::thread([&] { seen = receiver.Serve(""); });
    // After 200 ms without a reply, SendCommand replaces its socket and connects again, which is
    // what the last exchange depends on.
    EXPECT_EQ(sender.SendCommand("set_led status", "1"), std::nullopt);
    server.join();
    // The bus side answers late; that answer must not be taken for the
    // reply to the next command.
    receiver.Reply("Request timed out");
    server = std::thread([&] { seen = receiver.Serve("Success"); });
    EXPECT_EQ(sender.SendCommand("set_led status", "2"), "Success");
    server.join();
    ASSERT_TRUE(seen);
    // The value 2 shows that the server took the new command and not the unanswered one, which
    // carried 1.
    EXPECT_EQ(seen->payload.front(), R"({"led":"status","value":2})");
    sender.Cleanup();
}

}  // namespace
