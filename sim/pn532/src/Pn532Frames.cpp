/*
 * Turns the byte stream from the host into frames, and reply bodies into bytes for the wire.
 * Feed() appends each read to buffer_, searches it for start codes and lets TryDecode() judge what
 * follows: a whole frame is returned, a bad one is counted and skipped, and an incomplete one
 * stays buffered for the next call. Frames may therefore be split across reads at any byte. The
 * encoders keep no state and add the preamble, checksums and postamble themselves.
 */
#include "tarnweld/sim/Pn532Frames.h"

namespace Tarnweld {
namespace Simulators {
namespace PN532 {

namespace {

// The largest extended frame: start code, five length bytes, 65535 bytes of
// body, checksum and postamble. A longer run without a frame is junk.
constexpr std::size_t kMaxFrameBytes = 2 + 5 + 65535 + 2;

// Gives the byte that brings the sum of the data to zero modulo 256. For D4 02 the sum is D6, so
// the result is 2A.
std::uint8_t Checksum(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t sum = 0;
    for (std::size_t index = 0; index < size; ++index) {
        sum = static_cast<std::uint8_t>(sum + data[index]);
    }
    return static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace

std::vector<SHostFrame> FrameDecoder::Feed(const std::uint8_t* data, std::size_t size)
{
    // A frame's postamble 00 is taken with the frame, also when it arrives
    // in the next read, so that it never starts a frame of its own.
    if (postamblePending_ && size > 0) {
        postamblePending_ = false;
        if (data[0] == 0x00) {
            ++data;
            --size;
        }
    }
    buffer_.insert(buffer_.end(), data, data + size);
    std::vector<SHostFrame> frames;
    std::size_t at = 0;
    for (;;) {
        // The start code is 00 FF; the preamble 00 before it is optional.
        std::size_t start = at;
        while (start + 1 < buffer_.size() && !(buffer_[start] == 0x00 && buffer_[start + 1] == 0xFF)) {
            ++start;
        }
        if (start + 1 >= buffer_.size()) {
            // Keep a trailing 00 that may begin the next start code.
            const bool keepLast = buffer_.size() > at && buffer_.back() == 0x00;
            // The size test above keeps back() off an empty buffer and stops a byte already
            // consumed with a frame from being kept as a new start.
            at = keepLast ? buffer_.size() - 1 : buffer_.size();
            break;
        }
        SHostFrame frame;
        std::size_t consumed = 0;
        const EResult result = TryDecode(start, frame, consumed);
        if (result == EResult::Incomplete) {
            at = start;
            break;
        }
        if (result == EResult::Bad) {
            ++dropped_;
            // Step over the start code alone, not the claimed length: that length may be the
            // damaged part, and a good frame may lie within it.
            at = start + 2;
            continue;
        }
        frames.push_back(std::move(frame));
        at = start + consumed;
        if (at < buffer_.size()) {
            at += buffer_[at] == 0x00 ? 1 : 0;
        } else {
            postamblePending_ = true;
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    if (buffer_.size() > kMaxFrameBytes) {
        buffer_.clear();
        ++dropped_;
    }
    return frames;
}

FrameDecoder::EResult FrameDecoder::TryDecode(std::size_t start, SHostFrame& frame, std::size_t& consumed) const
{
    const std::size_t available = buffer_.size() - start;
    const std::uint8_t* bytes = buffer_.data() + start;
    if (available < 4) {
        return EResult::Incomplete;
    }
    const std::uint8_t length = bytes[2];
    const std::uint8_t lengthChecksum = bytes[3];
    // ACK and NACK must be recognised before the length check, which both would fail: 00 + FF and
    // FF + 00 each give FF, not zero.
    if (length == 0x00 && lengthChecksum == 0xFF) {
        frame.kind = SHostFrame::EKind::Ack;
        consumed = 4;
        return EResult::Frame;
    }
    if (length == 0xFF && lengthChecksum == 0x00) {
        frame.kind = SHostFrame::EKind::Nack;
        consumed = 4;
        return EResult::Frame;
    }
    std::size_t bodyLength = 0;
    std::size_t header = 0;
    if (length == 0xFF && lengthChecksum == 0xFF) {
        if (available < 7) {
            return EResult::Incomplete;
        }
        bodyLength = (static_cast<std::size_t>(bytes[4]) << 8) | bytes[5];
        if (static_cast<std::uint8_t>(bytes[4] + bytes[5] + bytes[6]) != 0) {
            return EResult::Bad;
        }
        header = 7;
    } else {
        if (static_cast<std::uint8_t>(length + lengthChecksum) != 0) {
            return EResult::Bad;
        }
        bodyLength = length;
        header = 4;
    }
    if (bodyLength < 2) {
        return EResult::Bad;  // not even TFI and a command code
    }
    // The extra byte is the data checksum. The postamble is not waited for, so a frame is
    // delivered as soon as its checksum is in.
    if (available < header + bodyLength + 1) {
        return EResult::Incomplete;
    }
    const std::uint8_t* body = bytes + header;
    if (Checksum(body, bodyLength) != body[bodyLength]) {
        return EResult::Bad;
    }
    frame.kind = SHostFrame::EKind::Command;
    frame.body.assign(body, body + bodyLength);
    consumed = header + bodyLength + 1;
    return EResult::Frame;
}

TBytes EncodeAck()
{
    return {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
}

TBytes EncodeErrorFrame()
{
    // The one body byte 7F with its checksum 81. TryDecode() would call this frame bad, since it
    // wants two body bytes.
    return {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};
}

TBytes EncodeFrame(const TBytes& body)
{
    TBytes frame = {0x00, 0x00, 0xFF};
    // A 255-byte body still fits here: its length pair is FF 01, distinct from the extended marker
    // FF FF and the NACK's FF 00.
    if (body.size() <= 0xFF) {
        const auto length = static_cast<std::uint8_t>(body.size());
        frame.push_back(length);
        frame.push_back(static_cast<std::uint8_t>(0x100 - length));
    } else {
        // The length has sixteen bits, so a body may hold at most 65535 bytes. For 300 bytes the
        // three bytes are 01 2C D3, which sum to zero modulo 256.
        const auto high = static_cast<std::uint8_t>((body.size() >> 8) & 0xFF);
        const auto low = static_cast<std::uint8_t>(body.size() & 0xFF);
        frame.insert(frame.end(), {0xFF, 0xFF, high, low, static_cast<std::uint8_t>(0x100 - ((high + low) & 0xFF))});
    }
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(Checksum(body.data(), body.size()));
    frame.push_back(0x00);
    return frame;
}

}  // namespace PN532
}  // namespace Simulators
}  // namespace Tarnweld
