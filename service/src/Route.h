#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Channels.h"
#include "IPC.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/ipc/MultiSocketHolder.h"
#include "tarnweld/ipc/Path.h"
#include "tarnweld/ipc/Sockets.h"

namespace Tarnweld::Core {

// Everything the hub runs for one registration (an application, an interface
// or a device): the channels created for it, the holder of the hub's sockets
// on them and, for a device, the socket its commands go out on.
//
// Teardown always runs in one order: the holder stops (no handler of this
// route runs any more), then the channels close (their addresses are free
// again). Close() does both; the destructor calls it.
class Route {
public:
    // Receives the lines of channels that could not be closed.
    using TWarn = std::function<void(const std::string&)>;

    Route(IPC& ipc, TWarn warn);
    ~Route();

    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    // Creates the channel in the hub's table; Close() closes it again.
    void OpenChannel(const Channels::SChannelDefinition& definition);
    // A one-to-one channel without forwarding: returns the hub's own end, a
    // TSocket (the type of the channel's IPC end) bound on both of the
    // channel's addresses. Close() gives them back after the holder stopped.
    template <typename TSocket>
    std::shared_ptr<TSocket> BindChannel(const Channels::SChannelDefinition& definition)
    {
        std::shared_ptr<TSocket> socket;
        try {
            socket = std::make_shared<TSocket>(Socket::ZMQ::PathIpc(Channels::IpcPath(definition.name), true));
        } catch (const std::exception& error) {
            throw ChannelNotOpened(definition.name, error.what());
        }
        AddBoundChannel(definition.name, socket);
        return socket;
    }
    // Fill before Start().
    Socket::ZMQ::MultiSocketHolder& Holder() { return *holder_; }
    void SetCommandSocket(std::shared_ptr<Socket::ZMQ::Push> socket);
    void Start();

    enum class ESendResult { SENT, NO_SOCKET, REFUSED };
    // Sends one frame on the command socket, from any thread; NO_SOCKET once
    // the route is closed or when it has no command socket.
    ESendResult SendCommand(const std::string& frame);

    // Stops the holder (no callback of this route runs any more), then
    // closes the channels. Safe to call more than once.
    void Close();

    // Close() on every route, all holders asked to stop first, so that no
    // route waits for the callbacks of another.
    static void CloseTogether(std::vector<std::shared_ptr<Route>> routes);

private:
    // Stops the holder; the channels stay open.
    void StopHolder();
    // Closes the channels. A bound channel's socket may be in use by the
    // holder until StopHolder() has returned.
    void CloseChannels();

    static Exception ChannelNotOpened(const std::string& name, const std::string& reason);
    void AddBoundChannel(const std::string& name, const std::shared_ptr<Socket::ZMQ::Base>& socket);

    IPC& ipc_;
    TWarn warn_;
    std::unique_ptr<Socket::ZMQ::MultiSocketHolder> holder_;
    std::vector<std::string> channels_;           // guarded by mutex_
    std::mutex commandMutex_;                     // serialises the senders of command_
    std::shared_ptr<Socket::ZMQ::Push> command_;  // guarded by commandMutex_
    std::mutex mutex_;
    bool holderStopped_ = false;  // guarded by mutex_
};

}  // namespace Tarnweld::Core
