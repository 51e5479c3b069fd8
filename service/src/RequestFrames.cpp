/*
 * Drains one multipart message from a socket into strings, copying each frame before its ZeroMQ
 * message is closed.
 */
#include "RequestFrames.h"

#include <zmq.h>

#include <cerrno>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::Core::RequestFrames {

std::vector<std::string> Receive(Socket::ZMQ::Base& socket)
{
    std::vector<std::string> frames;
    bool more = true;
    while (more) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket.GetZmqSocket(), ZMQ_DONTWAIT) < 0) {
            // Read before zmq_msg_close(), which may overwrite the error number.
            const int error = zmq_errno();
            zmq_msg_close(&message);
            // EAGAIN means "nothing there" only before the first frame; ZeroMQ delivers multipart
            // messages whole, so later it is an error.
            if (error == EAGAIN && frames.empty()) {
                return frames;
            }
            throw Exception("RequestFrames", zmq_strerror(error));
        }
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        more = zmq_msg_more(&message) != 0;
        zmq_msg_close(&message);
    }
    return frames;
}

}  // namespace Tarnweld::Core::RequestFrames
