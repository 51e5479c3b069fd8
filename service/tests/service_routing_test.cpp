// Registration operations of the hub, called directly on a Service that was
// constructed but not started: the channels and socket holders are real, no
// log server, modules or plug-ins run.
#include "Service.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/core/Channels.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

using namespace Tarnweld;
using Tarnweld::Core::Service;

namespace {

// Ids end up in channel names, socket files in the runtime directory that
// every test of this program shares; each one is made unique to this process.
std::string UniqueId(const std::string& label)
{
    static std::atomic<int> counter{0};
    return label + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// The hub's single-instance lock and its channels live in the runtime
// directory: this program takes a private one (and a network namespace of
// its own), so that a hub of another test program running at the same time
// (or a developer's) never holds them.
const bool kPrivateNetwork = Tarnweld::Testing::EnterPrivateNetwork();

class ServiceRouting : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace (unshare -n, also as a user namespace)";
        }
        // The previous test's hub in this program gives its single-instance
        // name back on the library's I/O thread, a moment after it is gone.
        for (int attempt = 0;; ++attempt) {
            try {
                service_ = std::make_shared<Service>("/nonexistent/tarnweld-core.cfg");
                return;
            } catch (const Exception& error) {
                ASSERT_LT(attempt, 100) << "the single-instance lock stayed taken in a private namespace: "
                                        << error.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::shared_ptr<Service> service_;
};

TEST_F(ServiceRouting, OnlyTheOwningInterfaceUnregistersADevice)
{
    const auto owner = UniqueId("i-owner");
    const auto other = UniqueId("i-other");
    const auto device = UniqueId("d");
    const auto lost = UniqueId("d-lost");
    ASSERT_TRUE(service_->RegisterInterface(owner));
    ASSERT_TRUE(service_->RegisterInterface(other));
    ASSERT_TRUE(service_->RegisterDevice(owner, device));
    ASSERT_TRUE(service_->RegisterDevice(owner, lost));

    EXPECT_FALSE(service_->UnregisterDevice(other, device)) << "another interface removed the device";
    // The device is still routed: its id stays taken and its owner removes it.
    EXPECT_FALSE(service_->RegisterDevice(other, device));
    EXPECT_TRUE(service_->UnregisterDevice(owner, device));
    EXPECT_FALSE(service_->UnregisterDevice(owner, device));

    // The hub's own removal (an expired device) names no interface.
    EXPECT_TRUE(service_->UnregisterDevice("", lost));
    EXPECT_TRUE(service_->RegisterDevice(other, lost));
}

}  // namespace

namespace {

// An id whose channel address does not fit a socket name (or collides with
// one in use) must not be answered as registered: nothing would route it.
TEST_F(ServiceRouting, RegistrationWhoseChannelCannotOpenIsRefusedAndLeavesNothing)
{
    const std::string tooLong(200, 'x');
    const auto channelsBefore = service_->GetChannelTable().size();

    const auto interfaceId = UniqueId("i");
    ASSERT_TRUE(service_->RegisterInterface(interfaceId));
    const auto channelsWithInterface = service_->GetChannelTable().size();

    struct Case {
        const char* what;
        std::function<bool()> operation;
    };
    const Case cases[] = {
        {"application", [&] { return service_->RegisterApplication(tooLong); }},
        {"interface", [&] { return service_->RegisterInterface(tooLong); }},
        {"device", [&] { return service_->RegisterDevice(interfaceId, tooLong); }},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            accepted = c.operation();
        } catch (const std::exception&) {
            accepted = false;  // the registration socket answers "NOK" for a throw
        }
        EXPECT_FALSE(accepted) << c.what;
        EXPECT_EQ(service_->GetChannelTable().size(), channelsWithInterface) << c.what << ": channels left behind";
    }
    // The refused ids are free again: a failed registration keeps no reservation.
    EXPECT_FALSE(service_->UnregisterApplication(tooLong));
    EXPECT_FALSE(service_->UnregisterDevice(interfaceId, tooLong));

    EXPECT_TRUE(service_->UnregisterInterface(interfaceId));
    EXPECT_EQ(service_->GetChannelTable().size(), channelsBefore);
}

}  // namespace

namespace {

// One request of frames on a new REQ socket; the answer, "<no answer>" when
// none came.
std::string AskChannel(const std::string& channel, const std::vector<std::string>& frames)
{
    Socket::ZMQ::Request request(Socket::ZMQ::PathFromString(Core::Channels::IpcEndpoint(channel), false));
    request.SetTimeout(5000);
    request.SetSendTimeout(5000);
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const int flags = index + 1 < frames.size() ? ZMQ_SNDMORE : 0;
        if (zmq_send(request.GetZmqSocket(), frames[index].data(), frames[index].size(), flags) < 0) {
            return "<not sent>";
        }
    }
    const std::string answer = request.Receive();
    return answer.empty() ? "<no answer>" : answer;
}

// An interface's device registration channel: the plain request is answered
// "OK" or "NOK" as it always was; with the owned query the interface that
// registered the device hears "OWNED", while another interface's request and
// every malformed one are still refused.
TEST_F(ServiceRouting, RepeatedOwnDeviceRegistrationIsToldApartFromARefusal)
{
    const auto owner = UniqueId("i-owner");
    const auto other = UniqueId("i-other");
    const auto device = UniqueId("d");
    const auto plainDevice = UniqueId("d-plain");
    ASSERT_TRUE(service_->RegisterInterface(owner));
    ASSERT_TRUE(service_->RegisterInterface(other));

    const struct {
        const char* what;
        std::string interfaceId;
        std::vector<std::string> frames;
        std::string answer;
    } cases[] = {
        {"first registration, with the query", owner, {device, "OWNED?"}, "OK"},
        {"repeat by the owner, with the query", owner, {device, "OWNED?"}, "OWNED"},
        {"repeat by the owner, plain", owner, {device}, "NOK"},
        {"another interface, with the query", other, {device, "OWNED?"}, "NOK"},
        {"another interface, plain", other, {device}, "NOK"},
        {"unknown second frame", owner, {device, "OWNED"}, "NOK"},
        {"query without an id", owner, {"", "OWNED?"}, "NOK"},
        {"three frames", owner, {device, "OWNED?", "x"}, "NOK"},
        {"first registration, plain", owner, {plainDevice}, "OK"},
        {"that device again, with the query", owner, {plainDevice, "OWNED?"}, "OWNED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskChannel(Core::Channels::InterfaceRegister(c.interfaceId).name, c.frames), c.answer) << c.what;
    }
    // The owner's repeats registered nothing twice and the other interface
    // took nothing over.
    EXPECT_FALSE(service_->UnregisterDevice(other, device));
    EXPECT_TRUE(service_->UnregisterDevice(owner, device));
    EXPECT_FALSE(service_->UnregisterDevice(owner, device));
    EXPECT_TRUE(service_->UnregisterDevice(owner, plainDevice));
    EXPECT_EQ(service_->RegisterOrConfirmDevice(other, device), Service::EDeviceRegistration::REGISTERED);
    EXPECT_EQ(service_->RegisterOrConfirmDevice(owner, device), Service::EDeviceRegistration::REFUSED);
}

}  // namespace
