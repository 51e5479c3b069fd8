#include "Route.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::Core {

namespace {

// Stopping a holder is mostly waiting for its poll thread; this many waits
// run side by side when many routes close together.
constexpr std::size_t kMaxClosingThreads = 256;

}  // namespace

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
        holder.swap(holder_);
    }
    holder.reset();  // stops and joins the poll thread, closes its sockets
}

void Route::CloseChannels()
{
    {
        // The command socket is connected to a channel about to close.
        std::shared_ptr<Socket::ZMQ::Push> command;
        std::lock_guard<std::mutex> guard(commandMutex_);
        command.swap(command_);
    }
    std::vector<std::string> channels;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        channels.swap(channels_);
    }
    for (const auto& name : channels) {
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
    const std::size_t threads = std::min(routes.size(), kMaxClosingThreads);
    if (threads <= 1) {
        for (const auto& route : routes) {
            route->Close();
        }
        return;
    }
    const auto closeShare = [&routes, threads](std::size_t first) {
        for (std::size_t index = first; index < routes.size(); index += threads) {
            routes[index]->Close();
        }
    };
    std::vector<std::thread> closing;
    closing.reserve(threads);
    for (std::size_t first = 0; first < threads; ++first) {
        try {
            closing.emplace_back(closeShare, first);
        } catch (const std::system_error&) {
            closeShare(first);  // no thread to be had: close this share here
        }
    }
    for (auto& thread : closing) {
        thread.join();
    }
}

}  // namespace Tarnweld::Core
