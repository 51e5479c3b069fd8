// Arbitrary byte streams through the KTR540 frame reassembly, in reads of
// 1 to 32 bytes as the port delivers them. Every frame handed to the
// callback must be at most 249 data bytes and must occur, with a CRC that
// matches, in the stream itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarnweld/ktr540/ktr540.h"

namespace {

struct SInput {
    const std::uint8_t* data;
    std::size_t size;
};

void CheckFrame(std::uint8_t id, const std::uint8_t* data, std::uint8_t length, void* userData)
{
    const auto* input = static_cast<const SInput*>(userData);
    if (length > KTR540_MAX_FRAME_DATA || (length != 0 && data == nullptr)) {
        std::abort();
    }
    std::vector<std::uint8_t> frame = {0x01, 0x00, length, id};
    frame.insert(frame.end(), data, data + length);
    const std::uint16_t crc = ktr540_frame_calculate_crc16(frame.data() + 1, static_cast<std::uint16_t>(length + 3));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    if (std::search(input->data, input->data + input->size, frame.begin(), frame.end()) == input->data + input->size) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t step = data[0] % KTR540_MAX_READ + 1;
    SInput input{data + 1, size - 1};
    circular_buffer buffer{};
    if (ktr540_buffer_init(&buffer) != 0) {
        return 0;
    }
    ktr540_set_userdata(&input);
    ktr540_on_frame_callback_set(CheckFrame);
    for (std::size_t at = 0; at < input.size; at += step) {
        const auto count = static_cast<std::uint16_t>(std::min(step, input.size - at));
        ktr540_write_data_to_buffer(&buffer, input.data + at, count);
        ktr540_buffer_process_frames(&buffer);
        if (buffer.count > KTR540_MAX_FRAME_DATA + 6 + KTR540_MAX_READ) {
            std::abort();  // an incomplete frame is never longer than the largest one
        }
    }
    ktr540_buffer_free(&buffer);
    return 0;
}
