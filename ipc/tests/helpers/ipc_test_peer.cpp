// Peer process for the access tests: connects a request socket to the given
// endpoint, sends the message and waits for "OK".
// Usage: ipc-test-peer <endpoint> <message> <timeout ms>
// Exit status: 0 "OK" received, 1 no answer in time, 2 error.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "tarnweld/ipc/Sockets.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: ipc-test-peer <endpoint> <message> <timeout ms>\n";
        return 2;
    }
    try {
        using namespace Tarnweld::Socket::ZMQ;
        Request request(PathFromString(argv[1], false));
        request.SetTimeout(std::atoi(argv[3]));
        request.Send(argv[2]);
        return request.WaitFor("OK") ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "ipc-test-peer: " << error.what() << "\n";
        return 2;
    }
}
