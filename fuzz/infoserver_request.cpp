// What the information server does with the bytes of a TCP peer: joins the
// pieces of each connection into one request, parses a complete one, splits
// its URL, decodes its Basic credentials and reads decimal segments. The first
// byte seeds the piece sizes; two connections take turns, so one peer's bytes
// never end up in the other's request.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RequestAssembler.h"
#include "Text.h"
#include "tarnweld/base/Exception.h"
#include "tarnweld/crypto/Crypto.h"
#include "tarnweld/transport/rest/Accessors.h"
#include "tarnweld/transport/rest/Request.h"

namespace {

using Tarnweld::Core::Plugins::RequestAssembler;
using namespace Tarnweld::Core::Plugins;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Access : Tarnweld::Transport::HTTP::RequestAccessor {
    using RequestAccessor::GetHeader;
    using RequestAccessor::GetUrl;
};

const std::string kBlankLine = "\r\n\r\n";

void CheckCredentials(const std::string& header)
{
    if (header.size() <= 6) {
        return;
    }
    const std::string encoded = header.substr(6);
    const std::string decoded = Tarnweld::Crypto::DecodeBase64(encoded);
    // Strict decoding: whatever decodes is the only text that encodes to it.
    Expect(decoded.empty() || Tarnweld::Crypto::EncodeBase64(decoded) == encoded);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return;
    }
    const std::string user = decoded.substr(0, colon);
    const std::string password = decoded.substr(colon + 1);
    Expect(ConstantTimeEquals(user, password) == (user == password));
    Expect(ConstantTimeEquals(password, password));
    Expect(!ConstantTimeEquals(password, password + '\0'));
}

void CheckSegments(const std::string& url)
{
    const std::vector<std::string> segments = SplitUrl(url);
    std::string joined;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        Expect(segments[index].find('/') == std::string::npos);
        joined += (index == 0 ? "" : "/") + segments[index];
    }
    Expect(joined == url);

    for (const std::string& segment : segments) {
        std::uint64_t value = 7;
        if (ParseLeadingDecimal(segment, value)) {
            Expect(value <= kDecimalLimit);
        } else {
            Expect(value == 7);  // untouched when there is no number
        }
        const std::string escaped = EscapeHtml(segment);
        Expect(escaped.find_first_of("<>\"'") == std::string::npos);
        Expect(escaped.size() >= segment.size());
    }
}

void Answer(const std::string& raw)
{
    Tarnweld::Transport::HTTP::Request request;
    try {
        request.Parse(raw);
    } catch (const Tarnweld::Exception&) {
        return;  // answered with 400
    }
    CheckSegments(Access::GetUrl(request));
    CheckCredentials(Access::GetHeader(request, "Authorization"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    RequestAssembler assembler;
    const auto start = RequestAssembler::TClock::now();
    const std::string names[2] = {"peer-a", "peer-b"};
    std::string sent[2];
    assembler.Open(names[0], start);

    std::uint32_t seed = data[0];
    std::size_t at = 1;
    int turn = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(1 + (seed >> 16) % 700, size - at);
        const std::string piece(reinterpret_cast<const char*>(data) + at, length);
        at += length;

        const std::string& name = names[turn];
        const bool hadBlankLine = sent[turn].find(kBlankLine) != std::string::npos;
        Expect(!hadBlankLine);  // a connection is forgotten once its request is taken
        sent[turn] += piece;
        const RequestAssembler::SResult result = assembler.Append(name, piece, start);
        const std::size_t blankLine = sent[turn].find(kBlankLine);
        switch (result.state) {
        case RequestAssembler::EState::INCOMPLETE:
            Expect(blankLine == std::string::npos && sent[turn].size() <= RequestAssembler::kMaxRequestHead);
            Expect(assembler.Knows(name));
            break;
        case RequestAssembler::EState::COMPLETE:
            Expect(result.request == sent[turn]);
            Expect(blankLine != std::string::npos &&
                   blankLine + kBlankLine.size() <= RequestAssembler::kMaxRequestHead);
            Expect(!assembler.Knows(name));
            Answer(result.request);
            sent[turn].clear();
            break;
        case RequestAssembler::EState::TOO_LARGE:
            Expect(result.request.empty());
            Expect(blankLine == std::string::npos ? sent[turn].size() > RequestAssembler::kMaxRequestHead
                                                  : blankLine + kBlankLine.size() > RequestAssembler::kMaxRequestHead);
            Expect(!assembler.Knows(name));
            sent[turn].clear();
            break;
        }
        if ((seed >> 8) & 1) {
            turn = 1 - turn;
        }
    }

    // Whatever is still incomplete is idle once the time-out has passed.
    const std::size_t open = assembler.Size();
    Expect(open <= 2);
    Expect(assembler.TakeExpired(start, std::chrono::seconds(1)).empty());
    Expect(assembler.TakeExpired(start + std::chrono::seconds(1), std::chrono::seconds(1)).size() == open);
    Expect(assembler.Size() == 0);
    return 0;
}
