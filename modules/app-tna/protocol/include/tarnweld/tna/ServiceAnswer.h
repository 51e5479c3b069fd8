#pragma once

#include <string>

#include "tarnweld/transport/rest/CurlPP.h"
#include "tarnweld/transport/rest/Response.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// What came back for one request about punches: a registration (POST
// /iot/activity or a Socket.IO "tag.scan") or an upload (PUT /iot/scans).
enum class EAnswerKind {
    Status,            // an HTTP answer; its code is SAnswer::status
    TimedOut,          // nothing within the request time-out
    Dropped,           // the connection closed before a whole answer came
    Unreachable,       // the connection was refused, or the host not found
    TlsFailure,        // TLS failed, or the service's certificate did not verify
    TransportError,    // any other failure of the transfer
    TagScanProcessed,  // Socket.IO "tag.scan.processed"
    TagScanError,      // Socket.IO "tag.scan.error"
    NotSent            // Socket.IO: not emitted (no connection, or an earlier answer still
                       // due)
};

struct SAnswer {
    EAnswerKind kind = EAnswerKind::TransportError;
    long status = 0;     // Status only
    std::string body;    // Status: the answer's body
    std::string detail;  // the transfer's error text, the Socket.IO direction, or
                         // why it was not sent
};

// What becomes of the punches a request carried.
enum class EOutcome {
    Done,     // the service has them: forget them
    Refused,  // the service refuses them: drop them (registration) or quarantine
              // the one alone (upload)
    Keep,     // keep them and try again later
    Split     // upload only: send the batch again in smaller parts
};

enum class EExchange { Registration, Upload };

struct SVerdict {
    EOutcome outcome = EOutcome::Keep;
    bool reauthorize = false;  // the gateway's authorization must be started again
    const char* meaning = "";  // for the log
};

// The one place where an answer decides a punch's fate: a table, first
// matching row wins (see ServiceAnswer.cpp and the module README).
SVerdict Judge(EExchange exchange, const SAnswer& answer);

SAnswer AnswerOf(const Transport::HTTP::Response& response);
SAnswer AnswerOf(const Transport::REST::CurlException& failure);

// "status 503 [ Service Unavailable ]", "timed out (<detail>)", ... for logs.
std::string Describe(const SAnswer& answer);

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
