/*
 * Builds up and tears down what one registration runs. Channels are entered in the shared table
 * and remembered here by name, the holder is started once filled, and commands go out through a
 * separate socket. Teardown takes each resource out of its member under a lock and releases it
 * afterwards without that lock, so a repeated Close() finds nothing left to do.
 */
#include "Route.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::Core {

Route::Route(IPC& ipc, TWarn warn)
    : ipc_(ipc), warn_(std::move(warn)), holder_(std::make_unique<Socket::ZMQ::MultiSocketHolder>())
{
}

Route::~Route()
{
    Close();
}

void Route::OpenChannel(const Channels::SChannelDefinition& definition)
{
    const auto entry = ipc_.CreateChannel(definition);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        channels_.push_back(definition.name);  // closed with the route, opened or not
    }
    // A channel whose address could not be bound (too long for a socket name,
    // or already in use) would route nothing: the registration must fail.
    if (!entry.channel.GetProxy()->IsThreadAlive()) {
        throw Exception("Route", "channel '" + definition.name + "' could not be opened");
    }
}

Exception Route::ChannelNotOpened(const std::string& name, const std::string& reason)
{
    return Exception("Route", "channel '" + name + "' could not be opened: " + reason);
}

void Route::AddBoundChannel(const std::string& name, const std::shared_ptr<Socket::ZMQ::Base>& socket)
{
    try {
        // The name is remembered only after this succeeds: a failed call leaves no table entry,
        // and closing by name could otherwise hit another channel of the same name.
        ipc_.AddBoundChannel(name, socket);
    } catch (const std::exception& error) {
        throw ChannelNotOpened(name, error.what());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    channels_.push_back(name);
}

void Route::SetCommandSocket(std::shared_ptr<Socket::ZMQ::Push> socket)
{
    std::lock_guard<std::mutex> guard(commandMutex_);
    command_ = std::move(socket);
}

void Route::Start()
{
    holder_->Start();
}

Route::ESendResult Route::SendCommand(const std::string& frame)
{
    // Held across the send, since a ZeroMQ socket must not be used by two threads at once.
    std::lock_guard<std::mutex> guard(commandMutex_);
    if (!command_) {
        return ESendResult::NO_SOCKET;
    }
    return command_->Send(frame) ? ESendResult::SENT : ESendResult::REFUSED;
}

void Route::StopHolder()
{
    std::unique_ptr<Socket::ZMQ::MultiSocketHolder> holder;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (holderStopped_) {
            return;
        }
        holderStopped_ = true;
        // Taken out under the lock but destroyed after it: the destruction joins the poll thread,
        // and a callback waiting for mutex_ would otherwise never finish.
        holder.swap(holder_);
    }
    holder.reset();  // stops and joins the poll thread, closes its sockets
}

void Route::CloseChannels()
{
    {
        // The command socket is connected to a channel about to close.
        std::shared_ptr<Socket::ZMQ::Push> command;
        // The guard is declared after the local pointer and so is destroyed first; if this was the
        // last reference, the socket closes with commandMutex_ already free.
        std::lock_guard<std::mutex> guard(commandMutex_);
        command.swap(command_);
    }
    std::vector<std::string> channels;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        channels.swap(channels_);
    }
    for (const auto& name : channels) {
        // Caught per channel, so that one failure neither leaves the remaining channels open nor
        // escapes through the destructor.
        try {
            ipc_.CloseChannel(name);
        } catch (const std::exception& error) {
            if (warn_) {
                warn_(error.what());
            }
        }
    }
}

void Route::Close()
{
    StopHolder();
    CloseChannels();
}

void Route::CloseTogether(std::vector<std::shared_ptr<Route>> routes)
{
    routes.erase(std::remove(routes.begin(), routes.end(), nullptr), routes.end());
    for (const auto& route : routes) {
        std::lock_guard<std::mutex> guard(route->mutex_);
        // Empty when the route was stopped before; the lock keeps StopHolder() from taking the
        // holder away during the request.
        if (route->holder_) {
            route->holder_->RequestStop();
        }
    }
    for (const auto& route : routes) {
        route->Close();
    }
}

}  // namespace Tarnweld::Core
