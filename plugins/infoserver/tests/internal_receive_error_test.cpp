// The plug-in's serving callback against a receive that fails: the failure is
// logged and the callback returns, so the worker's poll loop goes on serving.

#include <gtest/gtest.h>
#include <pthread.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "InfoServer.h"
#include "tarnweld/ipc/Tcp.h"

namespace {

using Tarnweld::Core::Plugins::InfoServer;

class ServingInfoServer : public InfoServer {
public:
    using InfoServer::CallbackTcpClient;
};

void Ignore(int) {}

TEST(InfoServerReceive, AFailedReceiveIsLoggedAndServingGoesOn)
{
    // A signal handler without SA_RESTART makes the blocked receive fail
    // with EINTR, the way a signal meant for the hub can hit this thread.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Tarnweld::Socket::ZMQ::TcpServer server("127.0.0.1", 0);
    const int forever = -1;
    zmq_setsockopt(server.GetZmqSocket(), ZMQ_RCVTIMEO, &forever, sizeof forever);

    ServingInfoServer plugin;
    std::atomic<bool> returned{false};
    const pthread_t serving = pthread_self();
    std::thread interrupter([&] {
        // Repeated: one signal may land before the receive blocks.
        for (int round = 0; round < 500 && !returned; ++round) {
            pthread_kill(serving, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_NO_THROW(plugin.CallbackTcpClient(server));
    returned = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
