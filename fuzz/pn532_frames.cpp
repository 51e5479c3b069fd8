// Feeds arbitrary bytes, as a host would send them on the serial line, to the
// emulated PN532's frame decoder: whole and in small pieces the decoder must
// find the same frames, keep a bounded buffer, and every command it finds
// must survive a round trip through the encoder. The command-line hex parser
// of the emulator gets the same bytes as text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/Pn532Frames.h"

using namespace Tarnweld::Simulators::PN532;

namespace {

bool SameFrames(const std::vector<SHostFrame>& left, const std::vector<SHostFrame>& right)
{
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (left[index].kind != right[index].kind || left[index].body != right[index].body) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = data[0] % 16 + 1;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    FrameDecoder whole;
    const auto frames = whole.Feed(stream, length);

    FrameDecoder split;
    std::vector<SHostFrame> pieces;
    for (std::size_t at = 0; at < length; at += piece) {
        const std::size_t count = std::min(piece, length - at);
        for (auto& frame : split.Feed(stream + at, count)) {
            pieces.push_back(std::move(frame));
        }
    }
    if (!SameFrames(frames, pieces) || whole.Pending() != split.Pending() || whole.Pending() > length) {
        std::abort();
    }

    for (const auto& frame : frames) {
        if (frame.kind != SHostFrame::EKind::Command) {
            continue;
        }
        if (frame.body.size() < 2) {
            std::abort();
        }
        const TBytes encoded = EncodeFrame(frame.body);
        FrameDecoder again;
        const auto decoded = again.Feed(encoded.data(), encoded.size());
        if (decoded.size() != 1 || decoded[0].body != frame.body || again.DroppedFrames() != 0) {
            std::abort();
        }
    }

    const std::string text(reinterpret_cast<const char*>(stream), length);
    const auto bytes = ParseHex(text);
    if (bytes) {
        std::string digits;
        for (const char character : text) {
            if (character != ' ' && character != ':') {
                digits += static_cast<char>(character >= 'a' && character <= 'f' ? character - 'a' + 'A' : character);
            }
        }
        if (ToHex(*bytes) != digits) {
            std::abort();
        }
    }
    return 0;
}
