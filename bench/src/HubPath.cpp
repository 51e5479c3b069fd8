#include "HubPath.h"

#include <signal.h>

#include "tarnweld/core/Channels.h"

namespace Tarnweld::Bench {

namespace {

using namespace std::chrono_literals;

}  // namespace

Hub::Hub(const std::string& coreProgram, const TemporaryDirectory& directory, const std::string& name)
{
    // File names derive from the hub's name, so hubs sharing a directory need different names.
    const auto config = directory.Write(name + ".cfg",
                                        "{\n"
                                        "  \"plugins\": {\"path\": \"" +
                                            directory.Path().string() +
                                            "\", \"list\": []},\n"
                                            "  \"modules\": {\"path\": \"" +
                                            directory.Path().string() +
                                            "\", \"list\": []}\n"
                                            "}\n");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{coreProgram, "-c", config},
                                              (directory.Path() / (name + ".log")).string());
    // The text must match the hub's output exactly, tabs and line end included.
    started_ = process_->WaitForOutput("\tTarnweldCore:\tService started.\n", 60s);
}

Hub::~Hub()
{
    // Descriptors of the clients first: the hub's stop does not wait for them,
    // but their context would wait for nothing else.
    clients_.Terminate();
}

std::string Hub::Register(const std::string& channel, const std::string& id)
{
    // A fresh socket per request, so an exchange that got no answer can't block the next one.
    ZmqSocket request(clients_, ZMQ_REQ);
    request.Connect(Endpoint(channel));
    request.SetReceiveTimeout(10s);
    request.Send(id);
    const auto answer = request.Receive();
    return answer ? *answer : "<no answer>";
}

// The interface goes first; if it is refused, no device is tried. A refused device is merely not
// counted.
unsigned Hub::RegisterDevices(const std::string& interfaceId, const std::vector<std::string>& deviceIds)
{
    if (Register("interfaces/register", interfaceId) != "OK") {
        return 0;
    }
    unsigned accepted = 0;
    for (const auto& id : deviceIds) {
        if (Register("interfaces/" + interfaceId + "/register", id) == "OK") {
            ++accepted;
        }
    }
    return accepted;
}

bool Hub::Stop(std::chrono::milliseconds bound)
{
    return process_->Stop(SIGTERM, bound);
}

std::string Hub::Endpoint(const std::string& channel)
{
    return Core::Channels::IpcEndpoint("core/" + channel);
}

}  // namespace Tarnweld::Bench
