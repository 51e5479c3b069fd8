#pragma once

#include <string>
#include <vector>

#include "tarnweld/tna/ServiceAnswer.h"
#include "tarnweld/tna/TagPunch.h"
#include "tarnweld/transport/rest/CurlPP.h"
#include "tarnweld/transport/rest/Request.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The REST requests that carry punches, built the same way wherever they are
// sent from: compact JSON bodies, the token header and JSON content type.
namespace ServiceRequests {

constexpr const char* kTokenHeader = "x-tna-gwp-btframe";
constexpr const char* kActivityPath = "/iot/activity";
constexpr const char* kScansPath = "/iot/scans";

// {"tagId":"04A1B2","timestamp":1700000000}
std::string ActivityBody(const TagPunch& punch);
// {"tagScans":[{"tagId":...,"timestamp":...},...]} in the given order.
std::string ScansBody(const std::vector<TagPunch>& punches);

Transport::HTTP::Request Build(Transport::HTTP::Request::TRequestMethod method, const std::string& url,
                               const std::string& token, long timeoutS, const std::string& body);

// The transfer settings of every request to the service: certificates
// checked against the CA directory, connections not reused, and no
// redirects, since the token would follow them.
Transport::REST::CurlPP::SConfig ServiceConfig(const std::string& caPath);

// Sends the request and says what came back; never throws for anything the
// network or the service does.
SAnswer Exchange(Transport::REST::CurlPP& client, Transport::HTTP::Request& request);

}  // namespace ServiceRequests

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
