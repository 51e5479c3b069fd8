// A client that connects with a last will and then waits to be killed:
//   mqtt-test-client PORT CLIENT_ID WILL_TOPIC WILL_PAYLOAD
// Prints "connected" once the broker accepted the connection.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tarnweld/transport/mqtt/Client.h"

int main(int argc, char** argv)
{
    using namespace Tarnweld::Transport::MQTT;
    if (argc != 5) {
        std::cerr << "usage: mqtt-test-client PORT CLIENT_ID WILL_TOPIC WILL_PAYLOAD\n";
        return 2;
    }
    try {
        SConnection connection;
        connection.host = "127.0.0.1";
        connection.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
        SLastWillTestament will;
        will.topic = argv[3];
        will.payload = argv[4];
        will.qos = 1;
        Client client;
        Context context("will-client", argv[2], connection, {}, {}, will);
        context.SetConnectCallback(
            [](std::int32_t resultCode) { std::cout << (resultCode == 0 ? "connected" : "refused") << std::endl; });
        client.Connect(context);
        client.Listen(context);
        for (;;) {
            ::pause();
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
