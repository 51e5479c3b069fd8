// The fate of a punch for every answer the service can give, for a
// registration and for an upload.

#include <gtest/gtest.h>

#include <string>

#include "tarnweld/tna/ServiceAnswer.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {
namespace {

// Stands for an exchange in which an HTTP answer arrived. Judge and Describe are given plain
// values, so these tests need neither a network nor a simulator.
SAnswer Status(long code)
{
    SAnswer answer;
    answer.kind = EAnswerKind::Status;
    answer.status = code;
    return answer;
}

// The remaining fields keep their defaults, since a kind other than Status has no HTTP code to go
// with it.
SAnswer Kind(EAnswerKind kind)
{
    SAnswer answer;
    answer.kind = kind;
    return answer;
}

// Lets a mismatch print as words instead of numbers. The switch has no default, so a compiler can
// warn when an enumerator is added; the final return covers values outside the enumeration.
const char* Name(EOutcome outcome)
{
    switch (outcome) {
    case EOutcome::Done:
        return "done";
    case EOutcome::Refused:
        return "refused";
    case EOutcome::Keep:
        return "keep";
    case EOutcome::Split:
        return "split";
    }
    return "?";
}

// Judges each answer twice, because the same code can mean different things for one punch and for
// a batch.
TEST(TnaServiceAnswer, EveryAnswerHasItsFate)
{
    // Any 2xx is Done, also for an upload, where PutIotScans itself accepts only 200. Codes 400
    // and 422 refuse both exchanges, while 403, 404 and 418 refuse a registration but keep an
    // upload. For 413 an upload is split, whereas a registration is kept. Redirects, 5xx, 408,
    // 425, 429, codes outside the usual range such as 0, 600 or -1, and transfer failures all keep
    // the punch. Only 401 asks for a new authorization, and it keeps the punch as well.
    const struct {
        const char* what;
        SAnswer answer;
        EOutcome registration;
        EOutcome upload;
        bool reauthorize;
    } cases[] = {
        {"200", Status(200), EOutcome::Done, EOutcome::Done, false},
        {"201", Status(201), EOutcome::Done, EOutcome::Done, false},
        {"204", Status(204), EOutcome::Done, EOutcome::Done, false},
        {"299", Status(299), EOutcome::Done, EOutcome::Done, false},
        {"301", Status(301), EOutcome::Keep, EOutcome::Keep, false},
        {"302", Status(302), EOutcome::Keep, EOutcome::Keep, false},
        {"304", Status(304), EOutcome::Keep, EOutcome::Keep, false},
        {"400", Status(400), EOutcome::Refused, EOutcome::Refused, false},
        {"401", Status(401), EOutcome::Keep, EOutcome::Keep, true},
        {"403", Status(403), EOutcome::Refused, EOutcome::Keep, false},
        {"404", Status(404), EOutcome::Refused, EOutcome::Keep, false},
        {"408", Status(408), EOutcome::Keep, EOutcome::Keep, false},
        {"413", Status(413), EOutcome::Keep, EOutcome::Split, false},
        {"418", Status(418), EOutcome::Refused, EOutcome::Keep, false},
        {"422", Status(422), EOutcome::Refused, EOutcome::Refused, false},
        {"425", Status(425), EOutcome::Keep, EOutcome::Keep, false},
        {"429", Status(429), EOutcome::Keep, EOutcome::Keep, false},
        {"500", Status(500), EOutcome::Keep, EOutcome::Keep, false},
        {"503", Status(503), EOutcome::Keep, EOutcome::Keep, false},
        {"599", Status(599), EOutcome::Keep, EOutcome::Keep, false},
        {"100", Status(100), EOutcome::Keep, EOutcome::Keep, false},
        {"0", Status(0), EOutcome::Keep, EOutcome::Keep, false},
        {"600", Status(600), EOutcome::Keep, EOutcome::Keep, false},
        {"-1", Status(-1), EOutcome::Keep, EOutcome::Keep, false},
        {"time-out", Kind(EAnswerKind::TimedOut), EOutcome::Keep, EOutcome::Keep, false},
        {"dropped", Kind(EAnswerKind::Dropped), EOutcome::Keep, EOutcome::Keep, false},
        {"refused connection", Kind(EAnswerKind::Unreachable), EOutcome::Keep, EOutcome::Keep, false},
        {"TLS failure", Kind(EAnswerKind::TlsFailure), EOutcome::Keep, EOutcome::Keep, false},
        {"other transfer failure", Kind(EAnswerKind::TransportError), EOutcome::Keep, EOutcome::Keep, false},
        {"tag.scan.processed", Kind(EAnswerKind::TagScanProcessed), EOutcome::Done, EOutcome::Done, false},
        {"tag.scan.error", Kind(EAnswerKind::TagScanError), EOutcome::Refused, EOutcome::Refused, false},
        {"not sent", Kind(EAnswerKind::NotSent), EOutcome::Keep, EOutcome::Keep, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SVerdict registration = Judge(EExchange::Registration, c.answer);
        const SVerdict upload = Judge(EExchange::Upload, c.answer);
        // Compared by content, because EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(Name(registration.outcome), Name(c.registration));
        EXPECT_STREQ(Name(upload.outcome), Name(c.upload));
        EXPECT_EQ(registration.reauthorize, c.reauthorize);
        EXPECT_EQ(upload.reauthorize, c.reauthorize);
        // The meaning is a C string and must hold some text, whichever row is judged.
        EXPECT_STRNE(registration.meaning, "");
    }
}

TEST(TnaServiceAnswer, DescriptionsForTheLog)
{
    // A known reason text follows in brackets. Code 429 has none here, so only the number is
    // shown, without empty brackets.
    EXPECT_EQ(Describe(Status(503)), "status 503 [ Service Unavailable ]");
    EXPECT_EQ(Describe(Status(429)), "status 429");
    SAnswer timedOut = Kind(EAnswerKind::TimedOut);
    // The detail is put in parentheses after the kind; without one, as in the last check, the kind
    // stands alone.
    timedOut.detail = "curl 28";
    EXPECT_EQ(Describe(timedOut), "timed out (curl 28)");
    EXPECT_EQ(Describe(Kind(EAnswerKind::TagScanError)), "tag.scan.error");
}

}  // namespace
}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
