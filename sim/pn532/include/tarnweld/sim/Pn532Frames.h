#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tarnweld {
namespace Simulators {
namespace PN532 {

using TBytes = std::vector<std::uint8_t>;

// One frame the host sent, as the high-speed UART carries it:
//   00 00 FF LEN LCS TFI data DCS 00   (normal, LEN counts TFI and data)
//   00 00 FF FF FF LENM LENL LCS TFI data DCS 00   (extended)
//   00 00 FF 00 FF 00   (ACK: the host aborts the command in progress)
//   00 00 FF FF 00 00   (NACK: the host asks for the last reply again)
struct SHostFrame {
    enum class EKind { Command, Ack, Nack };
    EKind kind = EKind::Command;
    TBytes body;  // TFI (D4), command code and its data; empty for ACK and NACK
};

// Splits the byte stream from the host into frames. Bytes before a start code
// (the wake-up preamble, line noise) are skipped; a frame whose length or
// data checksum is wrong is counted and dropped, and the search goes on right
// after its start code, so one bad frame never hides the next good one.
class FrameDecoder {
public:
    // Appends the bytes and returns every frame they complete.
    std::vector<SHostFrame> Feed(const std::uint8_t* data, std::size_t size);

    std::size_t DroppedFrames() const { return dropped_; }
    // Bytes kept while a frame is incomplete; bounded by the largest frame.
    std::size_t Pending() const { return buffer_.size(); }

private:
    enum class EResult { Frame, Incomplete, Bad };
    EResult TryDecode(std::size_t start, SHostFrame& frame, std::size_t& consumed) const;

    TBytes buffer_;
    std::size_t dropped_ = 0;
    bool postamblePending_ = false;  // a frame ended with the last byte read
};

// The reader's answers.
TBytes EncodeAck();
TBytes EncodeErrorFrame();
// A normal frame for bodies up to 255 bytes, an extended one above; the body
// starts with the TFI (D5).
TBytes EncodeFrame(const TBytes& body);

}  // namespace PN532
}  // namespace Simulators
}  // namespace Tarnweld
