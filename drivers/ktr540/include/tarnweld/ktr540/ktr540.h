#pragma once

// The KTR540 BLE module on a serial line: port set-up, command framing, a
// reader thread and the reassembly of the module's CRC-checked frames.
//
// One module connection per process: all state is global. Every function
// reports failures as a negative code (see below) and never throws;
// diagnostic lines go to standard error.
//
// Calling order: ktr540_init -> ktr540_set_userdata ->
// ktr540_on_frame_callback_set -> ktr540_start -> ktr540_send_command ... ->
// ktr540_stop -> ktr540_cleanup.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KTR540_OK = 0,
    KTR540_ERROR_PORT = -1,             // port open or configuration failed
    KTR540_ERROR_NOT_INITIALIZED = -2,  // port not open
    KTR540_ERROR_WRITE = -3,
    KTR540_ERROR_READ = -4,
    KTR540_ERROR_THREAD_START = -5,
    KTR540_ERROR_THREAD_STOP = -6,
    KTR540_ERROR_THREAD_EXIT = -7,  // the reader thread's exit value after a failed step
    KTR540_ERROR_DECODE = -8,
    KTR540_ERROR_START_BYTE = -9,
    KTR540_ERROR_LENGTH = -10,
    KTR540_ERROR_CRC = -11,
    KTR540_ERROR_COMMAND_TOO_LONG = -12,  // more data than the 8-bit frame length can carry
};

#define KTR540_START_BYTE 0x01
#define KTR540_BUFFER_CAPACITY 1024
#define KTR540_MAX_COMMAND_DATA 251  // n + 4 must fit the module's 8-bit frame length
#define KTR540_MAX_FRAME_DATA 249    // received frames are at most 255 bytes
#define KTR540_MAX_READ 32

// The receive ring. Never read or written outside data[0, capacity).
typedef struct circular_buffer {
    uint8_t* data;
    uint16_t capacity;
    uint16_t read_position;
    uint16_t write_position;
    uint16_t count;  // unread bytes
} circular_buffer;

// A command for the module; data is not owned.
typedef struct ktr540_command {
    uint8_t id;
    uint16_t length;
    const uint8_t* data;
} ktr540_command;

typedef void (*ktr540_receive_callback)(const uint8_t* bytes, uint16_t count, void* user_data);
// Runs on the reader thread; data is freed when it returns.
typedef void (*ktr540_frame_callback)(uint8_t id, const uint8_t* data, uint8_t length, void* user_data);

int ktr540_init(const char* path);
int ktr540_cleanup(void);
int ktr540_start(void);
int ktr540_stop(void);
void ktr540_set_userdata(void* user_data);
void ktr540_on_uart_receive_callback_set(ktr540_receive_callback callback);
void ktr540_on_frame_callback_set(ktr540_frame_callback callback);
int ktr540_send_command(uint8_t id, const uint8_t* data, uint16_t length);

int ktr540_event_loop_step(void);
int ktr540_event_loop_thread_start(void);
int ktr540_event_loop_thread_stop(void);
int ktr540_is_event_loop_started(void);

int ktr540_uart_open(const char* path);
int ktr540_uart_close(void);
int ktr540_uart_send(const uint8_t* data, uint16_t length);
int ktr540_uart_receive(void);
int ktr540_is_initialized(void);

// Allocates KTR540_BUFFER_CAPACITY zeroed bytes; -1 when out of memory.
int ktr540_buffer_init(circular_buffer* buffer);
void ktr540_buffer_free(circular_buffer* buffer);
// Appends the bytes. When they do not fit, the oldest unread bytes are
// dropped (with a log line) so that the newest capacity bytes are kept.
// Returns the number of bytes stored.
uint16_t ktr540_write_data_to_buffer(circular_buffer* buffer, const uint8_t* bytes, uint16_t count);
// Consumes up to count bytes into out (out may be NULL to only discard);
// returns the number consumed.
uint16_t ktr540_read_data_from_buffer(circular_buffer* buffer, uint8_t* out, uint16_t count);
// Delivers every complete, valid frame in the buffer to the frame callback,
// dropping bytes that cannot start one; keeps an incomplete frame for later.
// Returns the number of frames delivered.
int ktr540_buffer_process_frames(circular_buffer* buffer);

void ktr540_command_set(ktr540_command* command, uint8_t id, const uint8_t* data, uint16_t length);
void ktr540_command_clear(ktr540_command* command);
// A newly allocated command frame (free it with ktr540_frame_free) and its
// length in *frame_length; NULL when the data is too long or memory is short.
uint8_t* ktr540_command_encode(const ktr540_command* command, uint16_t* frame_length);
// Reads a module frame into command; data becomes a new copy (NULL when the
// frame has no data) that the caller frees with ktr540_frame_free.
// KTR540_ERROR_DECODE for an invalid frame.
int ktr540_command_decode(const uint8_t* frame, uint16_t length, ktr540_command* command);

uint8_t* ktr540_frame_init(uint16_t size);
void ktr540_frame_free(const uint8_t* frame);
int ktr540_frame_validate(const uint8_t* frame, uint16_t length);
// The data length n of a module frame (big-endian at offset 1).
uint16_t ktr540_frame_get_size(const uint8_t* frame);
uint8_t ktr540_frame_get_id(const uint8_t* frame);
const uint8_t* ktr540_frame_get_data(const uint8_t* frame);
uint16_t ktr540_frame_get_crc(const uint8_t* frame);
// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t ktr540_frame_calculate_crc16(const uint8_t* bytes, uint16_t count);

#ifdef __cplusplus
}
#endif
