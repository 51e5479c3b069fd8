/*
 * Moves single frames through the socket that GetZmqSocket() gives. Would-block or a time-out is
 * an ordinary result, false or an empty text; other failures throw, as zmq::error_t from
 * SendMore() and as Exception elsewhere.
 */
#include "tarnweld/ipc/Interfaces.h"

#include <cerrno>

#include <zmq.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Socket {
namespace ZMQ {

bool ISender::DefaultSend(const std::string& data)
{
    const int sent = zmq_send(GetZmqSocket(), data.data(), data.size(), 0);
    if (sent < 0) {
        if (zmq_errno() == EAGAIN) {
            return false;
        }
        throw Exception("ISender", zmq_strerror(zmq_errno()));
    }
    // The result is the byte count, so an empty frame gives false even when it was sent.
    return sent != 0;
}

bool ISendMore::SendMore(const std::string& data)
{
    const int sent = zmq_send(GetZmqSocket(), data.data(), data.size(), ZMQ_SNDMORE);
    if (sent < 0) {
        if (zmq_errno() == EAGAIN) {
            return false;
        }
        throw zmq::error_t();
    }
    return sent != 0;
}

std::string IReceiver::ReceiveFrame(bool& more)
{
    more = false;
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, GetZmqSocket(), 0) < 0) {
        // Saved first, since closing the message may change the error number.
        const int error = zmq_errno();
        zmq_msg_close(&message);
        if (error == EAGAIN) {
            return std::string();
        }
        throw Exception("IReceiver", zmq_strerror(error));
    }
    std::string data(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    more = zmq_msg_more(&message) != 0;
    zmq_msg_close(&message);
    return data;
}

std::string IReceiver::DefaultReceive()
{
    bool more = false;
    // The flag is dropped: further frames of the message come from the next calls.
    return ReceiveFrame(more);
}

}  // namespace ZMQ
}  // namespace Socket
}  // namespace Tarnweld
