/*
 * Drives one serial module: it opens and configures the port, writes command frames and turns the
 * incoming byte stream into checked frames for a callback. On the reader thread,
 * ktr540_event_loop_step reads up to 32 bytes and hands them to the receive callback, normally
 * append_to_buffer, which fills the ring; ktr540_buffer_process_frames then takes whole frames
 * out. The threads share the global state without a lock: atomics carry the descriptor, callbacks
 * and flags, while the ring and the thread handle rely on the calling order.
 */
#include "tarnweld/ktr540/ktr540.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarnweld/ktr540/ktr540_log.h"

namespace {

const char* const kError = "ERROR";

void append_to_buffer(const uint8_t* bytes, uint16_t count, void* user_data);

// The one module connection of the process. The descriptor and the
// callbacks are read by the reader thread while the caller's thread may use
// them, so they are atomic; the ring belongs to the reader thread once the
// loop runs (init and cleanup happen while it does not).
struct SState {
    std::atomic<int> fd{-1};
    circular_buffer buffer{};
    std::atomic<ktr540_receive_callback> on_receive_callback{nullptr};
    std::atomic<ktr540_frame_callback> on_frame_callback{nullptr};
    // Handed to both the receive and the frame callback.
    std::atomic<void*> callback_user_data{nullptr};
    // Set before the thread is created; cleared by stop, or by the thread itself after a failed
    // step.
    std::atomic<bool> started{false};
    // The reader thread was created and not yet joined; it may have ended
    // by itself after a failed step.
    bool thread_created = false;
    // Meaningful while thread_created is true. That flag is a plain bool, so start and stop must
    // not run at the same time.
    pthread_t thread{};
    pthread_attr_t attributes{};
    // Bytes read by the latest step, 0 after a time-out, or a negative code that stop turns into
    // its own failure.
    std::atomic<int32_t> last_step{0};
    std::atomic<int> thread_exit{0};
};

SState state;

// The receive callback that ktr540_init installs. It ignores the user data, which is meant for the
// application.
void append_to_buffer(const uint8_t* bytes, uint16_t count, void*)
{
    ktr540_write_data_to_buffer(&state.buffer, bytes, count);
}

// The CRC of each single byte, so that ktr540_frame_calculate_crc16 needs one lookup per byte
// instead of eight shifts. Example: value 1 starts as 0x0100, reaches 0x8000 after seven rounds,
// and the eighth shifts the top bit out and applies 0x1021, so entries[1] is 0x1021.
struct SCrcTable {
    uint16_t entries[256];
    SCrcTable()
    {
        for (unsigned value = 0; value < 256; ++value) {
            uint16_t crc = static_cast<uint16_t>(value << 8);
            for (int bit = 0; bit < 8; ++bit) {
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            }
            entries[value] = crc;
        }
    }
};

const SCrcTable crc_table;

// Looks at an unread byte without consuming it; offset must be below count. With read_position
// 1020 and offset 6 the index is 1026 % 1024 = 2.
uint8_t peek(const circular_buffer* buffer, uint16_t offset)
{
    return buffer->data[(buffer->read_position + offset) % buffer->capacity];
}

// A pty whose other end is gone, or a serial adapter that was unplugged,
// keeps returning zero-length reads at once; the poll flags tell that apart
// from the ordinary read time-out.
bool port_hung_up(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // Time-out 0 asks for the present state without waiting. A failed poll counts as not hung up.
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void sleep_seconds(unsigned seconds)
{
    timespec pause{static_cast<time_t>(seconds), 0};
    // An interrupted nanosleep writes the remaining time back into pause, so the next round sleeps
    // just the rest.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Runs steps until stop clears started or a step fails. The flag is checked between steps, so a
// stop takes effect when the current read returns. A thread that ends by itself must still be
// joined by ktr540_event_loop_thread_stop.
void* event_loop_thread(void*)
{
    while (state.started) {
        const int result = ktr540_event_loop_step();
        state.last_step = result;
        if (result < 0) {
            LOG_FORMAT(stderr, kError, "__ktr540_event_loop_thread", "event loop step returned with error: %d", result);
            state.started = false;
            state.thread_exit = KTR540_ERROR_THREAD_EXIT;
            return nullptr;
        }
    }
    state.thread_exit = 0;
    return nullptr;
}

}  // namespace

extern "C" {

// Prepares a fresh ring, then the port. The reader thread must not be running, because the ring it
// uses is freed and replaced here. A shortage of memory is also reported as KTR540_ERROR_PORT.
int ktr540_init(const char* path)
{
    ktr540_buffer_free(&state.buffer);
    if (ktr540_buffer_init(&state.buffer) != 0) {
        LOG(stderr, kError, "ktr540_init", "failed! out of memory.");
        return KTR540_ERROR_PORT;
    }
    if (ktr540_uart_open(path) != 0) {
        ktr540_buffer_free(&state.buffer);
        return KTR540_ERROR_PORT;
    }
    // Replaces a receive callback set earlier, so a caller's own has to be set after init.
    state.on_receive_callback = append_to_buffer;
    return KTR540_OK;
}

int ktr540_cleanup(void)
{
    // Testing first keeps ktr540_uart_close from logging an error when nothing is open.
    if (ktr540_is_initialized()) {
        ktr540_uart_close();
    }
    ktr540_buffer_free(&state.buffer);
    return KTR540_OK;
}

// Blocks for about two seconds. Whatever the module sends meanwhile waits in the system's input
// queue until the thread reads it. If the command cannot be sent, for example because the port is
// closed, no thread is started.
int ktr540_start(void)
{
    if (ktr540_send_command(0x0F, nullptr, 0) != 0) {
        return KTR540_ERROR_THREAD_START;
    }
    sleep_seconds(1);
    const uint8_t zeros[10] = {};
    ktr540_uart_send(zeros, sizeof zeros);
    sleep_seconds(1);
    return ktr540_event_loop_thread_start();
}

int ktr540_stop(void)
{
    return ktr540_event_loop_thread_stop();
}

void ktr540_set_userdata(void* user_data)
{
    state.callback_user_data = user_data;
}

// Takes the place of append_to_buffer: while another callback or NULL is set, the ring gets no new
// bytes and so yields no new frames.
void ktr540_on_uart_receive_callback_set(ktr540_receive_callback callback)
{
    state.on_receive_callback = callback;
}

// While no frame callback is set, received bytes stay in the ring unparsed, and once it is full
// the oldest are dropped.
void ktr540_on_frame_callback_set(ktr540_frame_callback callback)
{
    state.on_frame_callback = callback;
}

// Call it from one thread at a time: a frame may take several writes, and two senders could mix
// their bytes.
int ktr540_send_command(uint8_t id, const uint8_t* data, uint16_t length)
{
    if (length > KTR540_MAX_COMMAND_DATA) {
        LOG_FORMAT(stderr, kError, "ktr540_send_command", "failed! command data too long: %u bytes (at most %d).",
                   static_cast<unsigned>(length), KTR540_MAX_COMMAND_DATA);
        return KTR540_ERROR_COMMAND_TOO_LONG;
    }
    ktr540_command command;
    ktr540_command_set(&command, id, data, length);
    uint16_t frame_length = 0;
    uint8_t* frame = ktr540_command_encode(&command, &frame_length);
    if (frame == nullptr) {
        LOG(stderr, kError, "ktr540_send_command", "failed! out of memory.");
        return KTR540_ERROR_WRITE;
    }
    const int result = ktr540_uart_send(frame, frame_length);
    ktr540_frame_free(frame);
    // ktr540_uart_send returns the number of bytes written or a negative code, which is passed on
    // to the caller.
    if (result == frame_length) {
        return KTR540_OK;
    }
    LOG_FORMAT(stderr, kError, "ktr540_send_command", "failed! result: %d", result);
    return result < 0 ? result : KTR540_ERROR_WRITE;
}

int ktr540_event_loop_step(void)
{
    return ktr540_uart_receive();
}

int ktr540_event_loop_thread_start(void)
{
    if (state.thread_created) {
        return KTR540_OK;  // already running (or ended after an error and not yet joined)
    }
    if (::pthread_attr_init(&state.attributes) != 0) {
        LOG(stderr, kError, "ktr540_event_loop_thread_start", "failed to init event loop thread attributes");
        return KTR540_ERROR_THREAD_START;
    }
    // Cleared so that stop does not report the failure of an earlier run.
    state.last_step = 0;
    state.thread_exit = 0;
    // Has to be true before the thread exists; otherwise the loop could find it false on its first
    // check and end at once.
    state.started = true;
    if (::pthread_create(&state.thread, &state.attributes, event_loop_thread, nullptr) != 0) {
        state.started = false;
        ::pthread_attr_destroy(&state.attributes);
        LOG(stderr, kError, "ktr540_event_loop_thread_start", "failed to create event loop thread");
        return KTR540_ERROR_THREAD_START;
    }
    state.thread_created = true;
    return KTR540_OK;
}

// Waits until the reader's current read returns, up to five seconds on a quiet line. A callback on
// the reader thread must not call it, as the thread would be joining itself.
int ktr540_event_loop_thread_stop(void)
{
    // A thread that ended by itself after a failed step is still joined here,
    // and its failure reported.
    if (!state.thread_created) {
        return KTR540_OK;
    }
    state.started = false;
    int result = KTR540_OK;
    // After the join the reader can no longer change thread_exit or last_step, which are examined
    // below.
    const int joined = ::pthread_join(state.thread, nullptr);
    state.thread_created = false;
    if (joined != 0) {
        LOG_FORMAT(stderr, kError, "ktr540_event_loop_thread_stop", "failed to join event loop thread: %s",
                   std::strerror(joined));
        result = KTR540_ERROR_THREAD_STOP;
    } else if (state.thread_exit == KTR540_ERROR_THREAD_EXIT) {
        LOG(stderr, kError, "ktr540_event_loop_thread_stop", "thread exited with error");
    }
    if (::pthread_attr_destroy(&state.attributes) != 0) {
        LOG(stderr, kError, "ktr540_event_loop_thread_stop", "failed to destroy event loop thread attributes");
        result = KTR540_ERROR_THREAD_STOP;
    }
    if (state.last_step < 0) {
        LOG_FORMAT(stderr, kError, "ktr540_event_loop_thread_stop", "event loop thread exited with status: %d",
                   static_cast<int>(state.last_step));
        result = KTR540_ERROR_THREAD_STOP;
    }
    return result;
}

// Turns 0 as soon as a stop is requested or a step has failed; the thread may still have to be
// joined then.
int ktr540_is_event_loop_started(void)
{
    return state.started ? 1 : 0;
}

int ktr540_uart_open(const char* path)
{
    if (state.fd >= 0) {
        ::close(state.fd.exchange(-1));
    }
    // O_NOCTTY keeps the line from becoming the process's controlling terminal; O_CLOEXEC keeps
    // the descriptor out of programs started with exec.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LOG_FORMAT(stderr, kError, "ktr540_uart_open", "failed! %s", std::strerror(errno));
        return KTR540_ERROR_PORT;
    }
    // Logs before closing, because close may change errno. The message is itself a format with one
    // %s for the error text.
    const auto fail = [fd](const char* message) {
        LOG_FORMAT(stderr, kError, "ktr540_uart_open", message, std::strerror(errno));
        ::close(fd);
        return KTR540_ERROR_PORT;
    };
    termios attributes{};
    if (::tcgetattr(fd, &attributes) != 0) {
        return fail("'tcgetattr' failed! %s");
    }
    ::cfmakeraw(&attributes);
    attributes.c_cflag |= CREAD | CLOCAL;
    // VTIME counts tenths of a second. With VMIN 0 a read returns as soon as a byte is there, or
    // empty after five seconds, which bounds how long the reader takes to notice a stop.
    attributes.c_cc[VMIN] = 0;
    attributes.c_cc[VTIME] = 50;
    if (::cfsetspeed(&attributes, B115200) != 0) {
        return fail("'cfsetspeed' failed! %s");
    }
    if (::tcsetattr(fd, TCSANOW, &attributes) != 0) {
        return fail("'tcsetattr' failed! %s");
    }
    // Discards bytes queued before the settings applied, which may have been received at another
    // speed.
    if (::tcflush(fd, TCIOFLUSH) != 0) {
        return fail("'tcflush' failed! %s");
    }
    // Published last, so another thread sees either a closed port or a fully configured one.
    state.fd = fd;
    return KTR540_OK;
}

int ktr540_uart_close(void)
{
    // Taken out in one step, so two callers cannot both close the same descriptor.
    const int fd = state.fd.exchange(-1);
    if (fd < 0) {
        LOG(stderr, kError, "ktr540_uart_close", "failed! uart not initialized.");
        return KTR540_ERROR_NOT_INITIALIZED;
    }
    if (::close(fd) != 0) {
        LOG_FORMAT(stderr, kError, "ktr540_uart_close", "failed! %s", std::strerror(errno));
    }
    return KTR540_OK;
}

int ktr540_uart_send(const uint8_t* data, uint16_t length)
{
    const int fd = state.fd;
    if (fd < 0) {
        LOG(stderr, kError, "ktr540_uart_send", "failed! uart not initialized.");
        return KTR540_ERROR_NOT_INITIALIZED;
    }
    uint16_t written = 0;
    // One write may accept just a part: after 100 of 255 bytes the next starts at data + 100 and
    // asks for 155.
    while (written < length) {
        const ssize_t result = ::write(fd, data + written, length - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG_FORMAT(stderr, kError, "ktr540_uart_send", "failed! %s", std::strerror(errno));
            return KTR540_ERROR_WRITE;
        }
        written = static_cast<uint16_t>(written + result);
    }
    return written;
}

// One step of the loop. A result of 0 is an ordinary time-out or an interrupted read and keeps the
// loop going; a negative code ends it.
int ktr540_uart_receive(void)
{
    const int fd = state.fd;
    if (fd < 0) {
        LOG(stderr, kError, "ktr540_uart_receive", "failed! uart not initialized.");
        return KTR540_ERROR_NOT_INITIALIZED;
    }
    uint8_t bytes[KTR540_MAX_READ];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0;
        }
        LOG_FORMAT(stderr, kError, "ktr540_uart_receive", "failed! %s", std::strerror(errno));
        return KTR540_ERROR_READ;
    }
    if (got == 0 && port_hung_up(fd)) {
        LOG(stderr, kError, "ktr540_uart_receive", "failed! port hung up.");
        return KTR540_ERROR_READ;
    }
    // Copied once, so a callback cleared by another thread between the test and the call cannot
    // lead to a call through NULL.
    const ktr540_receive_callback receive = state.on_receive_callback;
    if (got > 0 && receive != nullptr) {
        receive(bytes, static_cast<uint16_t>(got), state.callback_user_data);
    }
    if (state.on_frame_callback.load() == nullptr) {
        return static_cast<int>(got);
    }
    ktr540_buffer_process_frames(&state.buffer);
    return static_cast<int>(got);
}

int ktr540_is_initialized(void)
{
    return state.fd >= 0 ? 1 : 0;
}

// Does not free storage the struct may already own, so a used ring has to be freed first. When
// memory is short the capacity is 0, which the read and write functions check before dividing by
// it.
int ktr540_buffer_init(circular_buffer* buffer)
{
    buffer->data = static_cast<uint8_t*>(std::calloc(KTR540_BUFFER_CAPACITY, 1));
    buffer->capacity = buffer->data != nullptr ? KTR540_BUFFER_CAPACITY : 0;
    buffer->read_position = 0;
    buffer->write_position = 0;
    buffer->count = 0;
    return buffer->data != nullptr ? 0 : -1;
}

void ktr540_buffer_free(circular_buffer* buffer)
{
    std::free(buffer->data);
    *buffer = circular_buffer{};
}

uint16_t ktr540_write_data_to_buffer(circular_buffer* buffer, const uint8_t* bytes, uint16_t count)
{
    if (buffer == nullptr || buffer->data == nullptr || buffer->capacity == 0 || bytes == nullptr) {
        return 0;
    }
    unsigned dropped = 0;
    // Input longer than the whole ring loses its own beginning: of 1500 bytes the first 476 are
    // skipped.
    if (count > buffer->capacity) {
        dropped = count - buffer->capacity;
        bytes += dropped;
        count = buffer->capacity;
    }
    const uint16_t space = static_cast<uint16_t>(buffer->capacity - buffer->count);
    // Makes room by moving the read position. With 1000 unread bytes and 100 new ones, space is
    // 24, so 76 old bytes go and count ends at 1024.
    if (count > space) {
        dropped += ktr540_read_data_from_buffer(buffer, nullptr, static_cast<uint16_t>(count - space));
    }
    if (dropped != 0) {
        LOG_FORMAT(stderr, kError, "ktr540_write_data_to_buffer", "buffer overflow! dropped %u oldest bytes.", dropped);
    }
    for (uint16_t index = 0; index < count; ++index) {
        buffer->data[buffer->write_position] = bytes[index];
        buffer->write_position = static_cast<uint16_t>((buffer->write_position + 1) % buffer->capacity);
    }
    buffer->count = static_cast<uint16_t>(buffer->count + count);
    return count;
}

uint16_t ktr540_read_data_from_buffer(circular_buffer* buffer, uint8_t* out, uint16_t count)
{
    if (buffer == nullptr || buffer->data == nullptr || buffer->capacity == 0) {
        return 0;
    }
    if (count > buffer->count) {
        count = buffer->count;
    }
    for (uint16_t index = 0; index < count; ++index) {
        if (out != nullptr) {
            out[index] = buffer->data[buffer->read_position];
        }
        buffer->read_position = static_cast<uint16_t>((buffer->read_position + 1) % buffer->capacity);
    }
    buffer->count = static_cast<uint16_t>(buffer->count - count);
    return count;
}

int ktr540_buffer_process_frames(circular_buffer* buffer)
{
    if (buffer == nullptr || buffer->data == nullptr) {
        return 0;
    }
    int delivered = 0;
    while (buffer->count > 0) {
        if (peek(buffer, 0) != KTR540_START_BYTE) {
            ktr540_read_data_from_buffer(buffer, nullptr, 1);
            continue;
        }
        if (buffer->count < 3) {
            break;
        }
        const uint16_t length = static_cast<uint16_t>((peek(buffer, 1) << 8) | peek(buffer, 2));
        // Such a frame can never be valid; waiting for its bytes would hold
        // back every good frame behind it.
        if (length > KTR540_MAX_FRAME_DATA) {
            ktr540_read_data_from_buffer(buffer, nullptr, 1);
            continue;
        }
        // Six bytes surround the data: start, two for the length, id and two for the CRC. For 01
        // 00 02 01 04 00 plus CRC, length is 2 and total 8.
        const uint16_t total = static_cast<uint16_t>(length + 6);
        if (buffer->count < total) {
            break;
        }
        uint8_t frame[KTR540_MAX_FRAME_DATA + 6];
        // peek resolves the wrap, so the checks below see one contiguous frame.
        for (uint16_t index = 0; index < total; ++index) {
            frame[index] = peek(buffer, index);
        }
        if (ktr540_frame_validate(frame, total) != 0) {
            // Drops the start byte alone and not the announced length, which may be garbage
            // itself; a real frame may begin inside it.
            ktr540_read_data_from_buffer(buffer, nullptr, 1);
            continue;
        }
        ktr540_read_data_from_buffer(buffer, nullptr, total);
        ktr540_command decoded;
        // The frame was validated just above, so this fails only when memory is short; the frame
        // is then already consumed and is not counted.
        if (ktr540_command_decode(frame, total, &decoded) != 0) {
            continue;
        }
        const ktr540_frame_callback callback = state.on_frame_callback;
        if (callback != nullptr) {
            callback(decoded.id, decoded.data, static_cast<uint8_t>(decoded.length), state.callback_user_data);
        }
        ktr540_frame_free(decoded.data);
        ++delivered;
    }
    return delivered;
}

void ktr540_command_set(ktr540_command* command, uint8_t id, const uint8_t* data, uint16_t length)
{
    command->id = id;
    command->length = length;
    command->data = data;
}

// Forgets data without freeing it; a copy made by ktr540_command_decode has to be freed first.
void ktr540_command_clear(ktr540_command* command)
{
    command->id = 0;
    command->length = 0;
    command->data = nullptr;
}

// Unlike module frames, a command ends after its data, without a CRC: id 0x02 without data becomes
// 01 00 00 02. NULL data is accepted only with length 0.
uint8_t* ktr540_command_encode(const ktr540_command* command, uint16_t* frame_length)
{
    if (command->length > KTR540_MAX_COMMAND_DATA || (command->length != 0 && command->data == nullptr)) {
        return nullptr;
    }
    const uint16_t total = static_cast<uint16_t>(command->length + 4);
    uint8_t* frame = ktr540_frame_init(total);
    if (frame == nullptr) {
        return nullptr;
    }
    frame[0] = KTR540_START_BYTE;
    frame[1] = static_cast<uint8_t>(command->length >> 8);
    frame[2] = static_cast<uint8_t>(command->length & 0xFF);
    frame[3] = command->id;
    if (command->length != 0) {
        std::memcpy(frame + 4, command->data, command->length);
    }
    *frame_length = total;
    return frame;
}

// On failure command is left untouched. KTR540_ERROR_DECODE also covers a lack of memory.
int ktr540_command_decode(const uint8_t* frame, uint16_t length, ktr540_command* command)
{
    if (ktr540_frame_validate(frame, length) != 0) {
        return KTR540_ERROR_DECODE;
    }
    const uint16_t size = ktr540_frame_get_size(frame);
    uint8_t* data = nullptr;
    if (size != 0) {
        data = ktr540_frame_init(size);
        if (data == nullptr) {
            return KTR540_ERROR_DECODE;
        }
        std::memcpy(data, ktr540_frame_get_data(frame), size);
    }
    ktr540_command_set(command, ktr540_frame_get_id(frame), data, size);
    return KTR540_OK;
}

uint8_t* ktr540_frame_init(uint16_t size)
{
    // At least one byte, because calloc may return NULL for size 0 and NULL has to mean that
    // memory is short.
    return static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
}

void ktr540_frame_free(const uint8_t* frame)
{
    std::free(const_cast<uint8_t*>(frame));
}

int ktr540_frame_validate(const uint8_t* frame, uint16_t length)
{
    if (frame == nullptr || length == 0 || frame[0] != KTR540_START_BYTE) {
        return KTR540_ERROR_START_BYTE;
    }
    // The lower bound comes first so that the length field is there to be read. Once the sizes
    // agree, the CRC bytes lie inside the frame too.
    if (length < 6 || length > KTR540_MAX_FRAME_DATA + 6 || ktr540_frame_get_size(frame) + 6 != length) {
        return KTR540_ERROR_LENGTH;
    }
    const uint16_t size = ktr540_frame_get_size(frame);
    // The CRC covers length, id and data, that is size + 3 bytes from offset 1, without the start
    // byte.
    if (ktr540_frame_get_crc(frame) != ktr540_frame_calculate_crc16(frame + 1, static_cast<uint16_t>(size + 3))) {
        return KTR540_ERROR_CRC;
    }
    return KTR540_OK;
}

uint16_t ktr540_frame_get_size(const uint8_t* frame)
{
    return static_cast<uint16_t>((frame[1] << 8) | frame[2]);
}

uint8_t ktr540_frame_get_id(const uint8_t* frame)
{
    return frame[3];
}

const uint8_t* ktr540_frame_get_data(const uint8_t* frame)
{
    return frame + 4;
}

uint16_t ktr540_frame_get_crc(const uint8_t* frame)
{
    const uint16_t size = ktr540_frame_get_size(frame);
    return static_cast<uint16_t>((frame[4 + size] << 8) | frame[5 + size]);
}

// Example: for 00 00 0C the CRC stays 0 over the zeros, then 0C selects entries[0x0C] and the
// result is 0xC18C.
uint16_t ktr540_frame_calculate_crc16(const uint8_t* bytes, uint16_t count)
{
    uint16_t crc = 0;
    for (uint16_t index = 0; index < count; ++index) {
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table.entries[((crc >> 8) ^ bytes[index]) & 0xFF]);
    }
    return crc;
}

}  // extern "C"
