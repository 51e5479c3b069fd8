#include "tarnweld/tna/ServiceAnswer.h"

#include <curl/curl.h>

#include <climits>

namespace Tarnweld {
namespace Applications {
namespace TNA {

namespace {

struct SRule {
    EAnswerKind kind;
    long from;  // status range, Status rows only
    long to;
    EOutcome registration;
    EOutcome upload;
    bool reauthorize;
    const char* meaning;
};

// A punch is dropped only when the service itself refuses it. Anything that
// says "not now" (a temporary status, a redirect, which is never followed
// because every request carries the token, a server error, a status nobody
// knows, no answer at all) keeps it. A 401 is about the gateway, not the
// punch: keep it and authorize again. An upload is refused only as a whole
// batch of malformed punches (400, 422), and the uploader splits a refused
// batch until the punch the service refuses stands alone; every other
// refusal of an upload keeps the whole batch.
constexpr SRule kRules[] = {
    {EAnswerKind::Status, 200, 299, EOutcome::Done, EOutcome::Done, false, "taken"},
    {EAnswerKind::Status, 401, 401, EOutcome::Keep, EOutcome::Keep, true, "gateway not authorized"},
    {EAnswerKind::Status, 408, 408, EOutcome::Keep, EOutcome::Keep, false, "request time-out, temporary"},
    {EAnswerKind::Status, 413, 413, EOutcome::Keep, EOutcome::Split, false, "too large, send less"},
    {EAnswerKind::Status, 425, 425, EOutcome::Keep, EOutcome::Keep, false, "too early, temporary"},
    {EAnswerKind::Status, 429, 429, EOutcome::Keep, EOutcome::Keep, false, "too many requests, temporary"},
    {EAnswerKind::Status, 400, 400, EOutcome::Refused, EOutcome::Refused, false, "malformed"},
    {EAnswerKind::Status, 422, 422, EOutcome::Refused, EOutcome::Refused, false, "malformed"},
    {EAnswerKind::Status, 400, 499, EOutcome::Refused, EOutcome::Keep, false, "refused"},
    {EAnswerKind::Status, 300, 399, EOutcome::Keep, EOutcome::Keep, false, "redirect, not followed"},
    {EAnswerKind::Status, 500, 599, EOutcome::Keep, EOutcome::Keep, false, "service not available"},
    {EAnswerKind::Status, LONG_MIN, LONG_MAX, EOutcome::Keep, EOutcome::Keep, false, "unknown status"},
    {EAnswerKind::TimedOut, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "no answer in time"},
    {EAnswerKind::Dropped, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "connection dropped"},
    {EAnswerKind::Unreachable, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "service unreachable"},
    {EAnswerKind::TlsFailure, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "TLS failure"},
    {EAnswerKind::TransportError, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "transfer failed"},
    {EAnswerKind::TagScanProcessed, 0, 0, EOutcome::Done, EOutcome::Done, false, "taken"},
    {EAnswerKind::TagScanError, 0, 0, EOutcome::Refused, EOutcome::Refused, false, "refused"},
    {EAnswerKind::NotSent, 0, 0, EOutcome::Keep, EOutcome::Keep, false, "not sent"},
};

bool Matches(const SRule& rule, const SAnswer& answer)
{
    if (rule.kind != answer.kind) {
        return false;
    }
    return rule.kind != EAnswerKind::Status || (answer.status >= rule.from && answer.status <= rule.to);
}

}  // namespace

SVerdict Judge(EExchange exchange, const SAnswer& answer)
{
    for (const SRule& rule : kRules) {
        if (Matches(rule, answer)) {
            return SVerdict{exchange == EExchange::Registration ? rule.registration : rule.upload, rule.reauthorize,
                            rule.meaning};
        }
    }
    // Every kind has a row; an answer nobody foresaw keeps the punch.
    return SVerdict{EOutcome::Keep, false, "unforeseen answer"};
}

SAnswer AnswerOf(const Transport::HTTP::Response& response)
{
    SAnswer answer;
    answer.kind = EAnswerKind::Status;
    answer.status = response.GetRawStatusCode();
    answer.body = response.GetBody();
    return answer;
}

SAnswer AnswerOf(const Transport::REST::CurlException& failure)
{
    SAnswer answer;
    answer.detail = failure.what();
    switch (failure.CurlCode()) {
    case CURLE_OPERATION_TIMEDOUT:
        answer.kind = EAnswerKind::TimedOut;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        answer.kind = EAnswerKind::Dropped;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        answer.kind = EAnswerKind::Unreachable;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        answer.kind = EAnswerKind::TlsFailure;
        break;
    default:
        answer.kind = EAnswerKind::TransportError;
        break;
    }
    return answer;
}

std::string Describe(const SAnswer& answer)
{
    switch (answer.kind) {
    case EAnswerKind::Status: {
        const std::string reason = Transport::HTTP::Response::ReasonText(answer.status);
        return "status " + std::to_string(answer.status) + (reason.empty() ? "" : " [ " + reason + " ]");
    }
    case EAnswerKind::TimedOut:
        return "timed out" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::Dropped:
        return "connection dropped" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::Unreachable:
        return "unreachable" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::TlsFailure:
        return "TLS failure" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::TransportError:
        return "transfer failed" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::TagScanProcessed:
        return "tag.scan.processed" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    case EAnswerKind::TagScanError:
        return "tag.scan.error";
    case EAnswerKind::NotSent:
        return "not sent" + (answer.detail.empty() ? "" : " (" + answer.detail + ")");
    }
    return "unknown answer";
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
