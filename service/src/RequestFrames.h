#pragma once

#include <string>
#include <vector>

#include "tarnweld/ipc/Base.h"

// Reading what a peer sent to one of the hub's sockets, without trusting it.
namespace Tarnweld::Core::RequestFrames {

// Every frame of the next message, without waiting: empty when nothing is
// there. A Reply socket can only answer once all frames of the request are
// read, so handlers take the whole message even when they want one frame.
std::vector<std::string> Receive(Socket::ZMQ::Base& socket);

}  // namespace Tarnweld::Core::RequestFrames
