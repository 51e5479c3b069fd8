/*
 * Builds the JSON bodies and HTTP requests for the service and turns the result of a transfer into
 * an SAnswer. Both body functions write a punch in the same form, Build() adds the token and the
 * content type, and Exchange() sends through the caller's curl client. Nothing is kept between
 * calls, so guarding the client is up to the caller.
 */
#include "tarnweld/tna/ServiceRequests.h"

#include <exception>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace ServiceRequests {

using Transport::HTTP::Request;

namespace {

void WritePunch(rapidjson::Writer<rapidjson::StringBuffer>& writer, const TagPunch& punch)
{
    writer.StartObject();
    writer.Key("tagId");
    writer.String(punch.GetTagId().c_str(), static_cast<rapidjson::SizeType>(punch.GetTagId().size()));
    writer.Key("timestamp");
    writer.Uint64(punch.GetTimestamp());
    writer.EndObject();
}

}  // namespace

std::string ActivityBody(const TagPunch& punch)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WritePunch(writer, punch);
    return buffer.GetString();
}

// Two punches give {"tagScans":[{"tagId":"A","timestamp":1},{"tagId":"B","timestamp":2}]}; an
// empty list gives {"tagScans":[]}.
std::string ScansBody(const std::vector<TagPunch>& punches)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("tagScans");
    writer.StartArray();
    for (const TagPunch& punch : punches) {
        WritePunch(writer, punch);
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

Request Build(Request::TRequestMethod method, const std::string& url, const std::string& token, long timeoutS,
              const std::string& body)
{
    Request request;
    request.SetUrl(url);
    request.SetTimeout(timeoutS);
    request.SetMethod(method);
    request.SetHeader(kTokenHeader, token);
    request.SetHeader("Content-Type", "application/json");
    request.SetBody(body);
    return request;
}

Transport::REST::CurlPP::SConfig ServiceConfig(const std::string& caPath)
{
    Transport::REST::CurlPP::SConfig config;
    config.noSignal = 0;
    config.forbidReuse = 1;
    config.verbose = 0;
    config.caPath = caPath;
    // A redirect comes back as its own status, such as 302, and the token header is not sent on to
    // another address.
    config.followLocation = 0;
    return config;
}

SAnswer Exchange(Transport::REST::CurlPP& client, Request& request)
{
    try {
        return AnswerOf(client.Send(request));
    } catch (const Transport::REST::CurlException& failure) {
        // CurlException has its own branch because its curl code selects the answer's kind, such
        // as TimedOut; another std::exception leaves only its text.
        return AnswerOf(failure);
    } catch (const std::exception& failure) {
        SAnswer answer;
        answer.kind = EAnswerKind::TransportError;
        answer.detail = failure.what();
        return answer;
    }
}

}  // namespace ServiceRequests
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
