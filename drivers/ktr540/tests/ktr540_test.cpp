// The driver against expected bytes built here independently (a bitwise
// CRC, frames assembled by hand) and, where the port matters, over a real
// pseudo-terminal whose other end the test drives.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tarnweld/ktr540/ktr540.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bit by bit, MSB first: an implementation apart from the driver's table.
std::uint16_t BitwiseCrc(const Bytes& bytes)
{
    std::uint16_t crc = 0;
    for (std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Builds what the module would send: n data bytes become n + 6 frame bytes, with length and CRC
// high byte first. ModuleFrame(0x01, {0x04, 0x00}) is 01 00 02 01 04 00 and two CRC bytes.
Bytes ModuleFrame(std::uint8_t id, const Bytes& data)
{
    Bytes frame;
    frame.reserve(data.size() + 6);
    frame.push_back(0x01);
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
    frame.push_back(id);
    for (std::uint8_t byte : data) {
        frame.push_back(byte);
    }
    // Taken before the CRC bytes are appended, and from the second byte on, because the start byte
    // is not covered.
    const std::uint16_t crc = BitwiseCrc(Bytes(frame.begin() + 1, frame.end()));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// A received frame with its own copy of the data, comparable so that whole sequences can be
// checked with one EXPECT_EQ.
struct SFrame {
    std::uint8_t id;
    Bytes data;
    bool operator==(const SFrame& other) const { return id == other.id && data == other.data; }
};

std::ostream& operator<<(std::ostream& stream, const SFrame& frame)
{
    // The cast matters: a std::uint8_t would be printed as a character.
    return stream << "id " << int(frame.id) << " with " << frame.data.size() << " bytes";
}

// Lets a test wait for the reader thread without touching the vector that thread is filling.
std::atomic<int> framesCollected{0};

// Copies the data, since the driver frees it after the call. An empty frame arrives as NULL with
// length 0, which gives an empty vector. The counter goes up after the push, so a count above zero
// means the frame is already stored.
void CollectFrame(std::uint8_t id, const std::uint8_t* data, std::uint8_t length, void* userData)
{
    static_cast<std::vector<SFrame>*>(userData)->push_back({id, Bytes(data, data + length)});
    ++framesCollected;
}

// A fresh ring and the collecting frame callback for each test.
class Ktr540Reassembly : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ktr540_buffer_init(&buffer_), 0);
        // The callback and its user data are global in the driver, while the ring is the fixture's
        // own; ktr540_buffer_process_frames works on whichever ring it is given, so no port is
        // needed.
        ktr540_set_userdata(&frames_);
        ktr540_on_frame_callback_set(CollectFrame);
    }
    void TearDown() override
    {
        ktr540_buffer_free(&buffer_);
        // The driver would otherwise keep pointing at frames_ after the fixture is gone.
        ktr540_on_frame_callback_set(nullptr);
        ktr540_set_userdata(nullptr);
    }
    // Stores and then parses, the same order as in ktr540_uart_receive. The ASSERT shows that the
    // ring took the whole block.
    void Feed(const Bytes& bytes)
    {
        ASSERT_EQ(ktr540_write_data_to_buffer(&buffer_, bytes.data(), static_cast<std::uint16_t>(bytes.size())),
                  bytes.size());
        ktr540_buffer_process_frames(&buffer_);
    }

    circular_buffer buffer_{};
    std::vector<SFrame> frames_;
};

TEST(Ktr540Crc, KnownVectors)
{
    // Two fixed results, the empty input, which leaves the initial 0, and one case computed by the
    // bitwise version.
    const struct {
        Bytes input;
        std::uint16_t crc;
    } cases[] = {
        {{'a', 'b', 'c'}, 0x9DD6},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3},
        {{}, 0x0000},
        {{0x00, 0x00, 0x0C}, BitwiseCrc({0x00, 0x00, 0x0C})},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(ktr540_frame_calculate_crc16(entry.input.data(), static_cast<std::uint16_t>(entry.input.size())),
                  entry.crc);
    }
    // The module-started frame carries the CRC of its length and id.
    const Bytes started = ModuleFrame(0x0C, {});
    // With no data the CRC sits at offsets 4 and 5 and covers just the two length bytes and the
    // id.
    EXPECT_EQ(ktr540_frame_get_crc(started.data()), ktr540_frame_calculate_crc16(started.data() + 1, 3));
    EXPECT_EQ(ktr540_frame_validate(started.data(), 6), 0);
}

// Each bad frame breaks one rule. The good one has 4 data bytes, so 10 in total; with a byte
// appended it has 11 while its length field still calls for 10, which is reported before the CRC
// is looked at.
TEST(Ktr540Frame, ValidationCodes)
{
    const Bytes good = ModuleFrame(0x03, {0x00, 0x06, 0x01, 0x02});
    Bytes badStart = good;
    badStart[0] = 0x02;
    Bytes badCrc = good;
    badCrc.back() ^= 0x01;
    Bytes longer = good;
    longer.push_back(0x00);
    const struct {
        const char* name;
        Bytes frame;
        int result;
    } cases[] = {
        {"good", good, 0},
        {"start byte", badStart, KTR540_ERROR_START_BYTE},
        {"crc", badCrc, KTR540_ERROR_CRC},
        {"length field against size", longer, KTR540_ERROR_LENGTH},
        {"shorter than a header", {0x01, 0x00}, KTR540_ERROR_LENGTH},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(ktr540_frame_validate(entry.frame.data(), static_cast<std::uint16_t>(entry.frame.size())),
                  entry.result);
    }
    ktr540_command decoded;
    // Decoding reports one code for an invalid frame, whichever validation code lies behind it.
    EXPECT_EQ(ktr540_command_decode(badCrc.data(), static_cast<std::uint16_t>(badCrc.size()), &decoded),
              KTR540_ERROR_DECODE);
    ASSERT_EQ(ktr540_command_decode(good.data(), static_cast<std::uint16_t>(good.size()), &decoded), 0);
    EXPECT_EQ(decoded.id, 0x03);
    ASSERT_EQ(decoded.length, 4);
    EXPECT_EQ(Bytes(decoded.data, decoded.data + 4), (Bytes{0x00, 0x06, 0x01, 0x02}));
    // The copy made by the decoder belongs to the caller.
    ktr540_frame_free(decoded.data);
}

TEST_F(Ktr540Reassembly, DeliversEachValidFrameOnceAndInOrder)
{
    const Bytes version = ModuleFrame(0x03, {0x00, 0x06, 0x01, 0x02});
    const Bytes status = ModuleFrame(0x01, {0x04, 0x00});
    Bytes badCrc = ModuleFrame(0x01, {0x09, 0x00});
    // Offset 6 is the high CRC byte of this 8-byte frame. After the rejected start byte, the id
    // 0x01 looks like another start, but the bytes behind it read as length 0x0900, which is above
    // 249, so it is dropped at once as well.
    badCrc[6] ^= 0xFF;
    Bytes longest(249, 0xA5);
    // Once its 0x01 is dropped, the other three bytes cannot start a frame and go one by one.
    const Bytes oversize = {0x01, 0x00, 250, 0x06};  // announces 250 data bytes
    const struct {
        const char* name;
        std::vector<Bytes> writes;
        std::vector<std::vector<SFrame>> after;  // frames seen after each write
    } cases[] = {
        {"one frame", {version}, {{{0x03, {0x00, 0x06, 0x01, 0x02}}}}},
        {"stray bytes first", {Join({{0x00, 0xFF, 0x7E}, status})}, {{{0x01, {0x04, 0x00}}}}},
        {"split across two writes",
         {Bytes(version.begin(), version.begin() + 5), Bytes(version.begin() + 5, version.end())},
         {{}, {{0x03, {0x00, 0x06, 0x01, 0x02}}}}},
        {"two frames in one write",
         {Join({status, version})},
         {{{0x01, {0x04, 0x00}}, {0x03, {0x00, 0x06, 0x01, 0x02}}}}},
        {"bad CRC skipped, next frame kept", {Join({badCrc, status})}, {{{0x01, {0x04, 0x00}}}}},
        // The oversize header is dropped at once: the good frame behind it
        // needs no further bytes to be delivered.
        {"length above 249 never waited for", {Join({oversize, status})}, {{{0x01, {0x04, 0x00}}}}},
        {"249 data bytes is the largest frame", {ModuleFrame(0x06, longest)}, {{{0x06, longest}}}},
        {"empty data", {ModuleFrame(0x0C, {})}, {{{0x0C, {}}}}},
        {"start byte alone waits", {{0x01}, Bytes(status.begin() + 1, status.end())}, {{}, {{0x01, {0x04, 0x00}}}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The framework has already run SetUp for the first case, so the ring is freed before a
        // new one is made; each case then starts with an empty ring.
        TearDown();
        frames_.clear();
        SetUp();
        for (std::size_t step = 0; step < entry.writes.size(); ++step) {
            Feed(entry.writes[step]);
            // frames_ is cleared between cases, not between writes, so the expected lists are
            // cumulative.
            EXPECT_EQ(frames_, entry.after[step]) << "after write " << step;
        }
    }
}

TEST_F(Ktr540Reassembly, GarbageNeverBecomesAFrameAndLeavesNothingBehind)
{
    Bytes noise;
    // A fixed seed gives the same noise in each run. The unsigned arithmetic wraps by definition.
    std::uint32_t seed = 12345;
    for (int index = 0; index < 4000; ++index) {
        seed = seed * 1103515245u + 12345u;
        noise.push_back(static_cast<std::uint8_t>(seed >> 16));
    }
    // Pieces of 32 bytes, the most one port read delivers. Less than one full frame stays behind
    // after each, so the ring does not overflow.
    for (std::size_t at = 0; at < noise.size(); at += 32) {
        Feed(Bytes(noise.begin() + at, noise.begin() + std::min(noise.size(), at + 32)));
    }
    for (const auto& frame : frames_) {
        // Only a frame whose CRC matched could have come through.
        Bytes rebuilt = ModuleFrame(frame.id, frame.data);
        EXPECT_EQ(ktr540_frame_validate(rebuilt.data(), static_cast<std::uint16_t>(rebuilt.size())), 0);
    }
    // A good frame after the noise still arrives once the noise's partial
    // header is resolved.
    frames_.clear();
    // Any start byte left from the noise now has at least 300 bytes behind it, more than the 255
    // of the largest frame, so the parser can decide about it. The zeros themselves cannot start a
    // frame.
    Feed(Bytes(300, 0x00));
    Feed(ModuleFrame(0x0C, {}));
    EXPECT_EQ(frames_, (std::vector<SFrame>{{0x0C, {}}}));
    EXPECT_EQ(buffer_.count, 0);
}

TEST(Ktr540RingBuffer, WrapsAndDropsTheOldestOnOverflow)
{
    circular_buffer buffer{};
    ASSERT_EQ(ktr540_buffer_init(&buffer), 0);
    EXPECT_EQ(buffer.capacity, KTR540_BUFFER_CAPACITY);
    Bytes block(1000);
    for (std::size_t index = 0; index < block.size(); ++index) {
        block[index] = static_cast<std::uint8_t>(index);
    }
    Bytes out(1024);
    // Move the positions near the end so that the next write wraps.
    ASSERT_EQ(ktr540_write_data_to_buffer(&buffer, block.data(), 1000), 1000);
    ASSERT_EQ(ktr540_read_data_from_buffer(&buffer, out.data(), 1000), 1000);
    // Both positions stand at 1000, so 24 bytes go to the end of the ring and the other 76 to its
    // beginning.
    ASSERT_EQ(ktr540_write_data_to_buffer(&buffer, block.data(), 100), 100);
    ASSERT_EQ(ktr540_read_data_from_buffer(&buffer, out.data(), 200), 100);  // only what is there
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(block.begin(), block.begin() + 100));

    // 1000 + 100 unread bytes: the first 76 are dropped, the newest 1024 kept.
    ASSERT_EQ(ktr540_write_data_to_buffer(&buffer, block.data(), 1000), 1000);
    ::testing::internal::CaptureStderr();
    // 1000 bytes are unread, which leaves room for 24 of the 100 new ones; 76 old bytes have to
    // go.
    ASSERT_EQ(ktr540_write_data_to_buffer(&buffer, block.data(), 100), 100);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ ERROR ] ktr540_write_data_to_buffer():\t\tbuffer overflow! dropped 76 oldest bytes.\n");
    EXPECT_EQ(buffer.count, 1024);
    ASSERT_EQ(ktr540_read_data_from_buffer(&buffer, out.data(), 1024), 1024);
    // What is left of the first block is 1000 - 76 = 924 bytes, followed by the 100 new ones.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 924), Bytes(block.begin() + 76, block.end()));
    EXPECT_EQ(Bytes(out.begin() + 924, out.end()), Bytes(block.begin(), block.begin() + 100));

    // A single write larger than the ring keeps its own last 1024 bytes.
    Bytes huge(1500);
    for (std::size_t index = 0; index < huge.size(); ++index) {
        huge[index] = static_cast<std::uint8_t>(index * 7);
    }
    // The ring is empty here, so the 476 lost bytes are the beginning of the input itself.
    EXPECT_EQ(ktr540_write_data_to_buffer(&buffer, huge.data(), 1500), 1024);
    ASSERT_EQ(ktr540_read_data_from_buffer(&buffer, out.data(), 1024), 1024);
    EXPECT_EQ(out, Bytes(huge.begin() + 476, huge.end()));
    ktr540_buffer_free(&buffer);
    EXPECT_EQ(buffer.data, nullptr);
}

// The master side of a pseudo-terminal; the driver opens the slave by path.
class Ktr540Port : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[128] = {};
        // The test keeps its own slave descriptor open, so the pair stays connected while the
        // driver has not opened the port or has closed it.
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        ktr540_set_userdata(&frames_);
        ktr540_on_frame_callback_set(CollectFrame);
    }
    void TearDown() override
    {
        // Stop comes first because the reader thread uses the ring that cleanup frees and the
        // frames_ of this fixture. Both calls are harmless in tests that never started a thread or
        // opened the port.
        ktr540_stop();
        ktr540_cleanup();
        ktr540_on_frame_callback_set(nullptr);
        ktr540_set_userdata(nullptr);
        CloseMaster();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }
    // Resets the descriptor, so a test may close the master early and TearDown does not close it
    // again.
    void CloseMaster()
    {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }
    void Write(const Bytes& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything the driver wrote, waiting at most the bound for the first byte.
    Bytes Drain(std::chrono::milliseconds bound = std::chrono::milliseconds(500))
    {
        Bytes got;
        pollfd entry{master_, POLLIN, 0};
        // Waits the full bound while nothing has arrived; after that, 50 ms of silence ends the
        // collection.
        while (::poll(&entry, 1, got.empty() ? int(bound.count()) : 50) > 0) {
            std::uint8_t chunk[512];
            const ssize_t count = ::read(master_, chunk, sizeof chunk);
            if (count <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + count);
        }
        return got;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::vector<SFrame> frames_;
};

TEST_F(Ktr540Port, CommandFramesOnTheWire)
{
    ::testing::internal::CaptureStderr();
    // The port is still closed. The code from ktr540_uart_send passes through ktr540_send_command
    // unchanged, and each of the two logs its own line.
    EXPECT_EQ(ktr540_send_command(0x02, nullptr, 0), KTR540_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ ERROR ] ktr540_uart_send():\t\tfailed! uart not initialized.\n"
              "[ ERROR ] ktr540_send_command():\t\tfailed! result: -2\n");
    ASSERT_EQ(ktr540_init(path_.c_str()), 0);
    EXPECT_EQ(ktr540_is_initialized(), 1);

    EXPECT_EQ(ktr540_send_command(0x02, nullptr, 0), 0);
    // Four bytes for a command without data: start, a zero length in two bytes, and the id.
    EXPECT_EQ(Drain(), (Bytes{0x01, 0x00, 0x00, 0x02}));

    // The temporary vector lives until the end of the full expression, so its data stays valid
    // during the call.
    EXPECT_EQ(ktr540_send_command(0x09, Bytes{0x00, 0x0F, 0x00, 0x14}.data(), 4), 0);
    EXPECT_EQ(Drain(), (Bytes{0x01, 0x00, 0x04, 0x09, 0x00, 0x0F, 0x00, 0x14}));

    // 251 data bytes is the most a frame can carry; one more is refused
    // whole instead of going out with a wrapped length.
    const Bytes largest(251, 0x5A);
    EXPECT_EQ(ktr540_send_command(0xB2, largest.data(), 251), 0);
    EXPECT_EQ(Drain(), Join({{0x01, 0x00, 251, 0xB2}, largest}));
    const Bytes tooLong(252, 0x5A);
    EXPECT_EQ(ktr540_send_command(0xB2, tooLong.data(), 252), KTR540_ERROR_COMMAND_TOO_LONG);
    EXPECT_EQ(Drain(std::chrono::milliseconds(100)), Bytes{});
}

TEST_F(Ktr540Port, StepsReassembleFramesArrivingInThirtyTwoByteReads)
{
    ASSERT_EQ(ktr540_init(path_.c_str()), 0);
    const Bytes advertising(60, 0x33);
    // 7 + 60 = 67 data bytes make a frame of 73.
    const Bytes discovery = ModuleFrame(0x06, Join({{1, 2, 3, 4, 5, 6, 0xBA}, advertising}));
    Write(Join({{0x55, 0x00}, discovery, ModuleFrame(0x01, {0x02, 0x00})}));
    // 2 + 73 + 8 bytes need three reads of at most 32.
    for (int step = 0; step < 6 && frames_.size() < 2; ++step) {
        // A result of 0 would mean that the read timed out.
        EXPECT_GT(ktr540_event_loop_step(), 0);
    }
    ASSERT_EQ(frames_.size(), 2u);
    EXPECT_EQ(frames_[0].id, 0x06);
    EXPECT_EQ(frames_[0].data.size(), 67u);
    EXPECT_EQ(frames_[1], (SFrame{0x01, {0x02, 0x00}}));
}

TEST_F(Ktr540Port, StopWithoutStartAndCleanupWithoutInit)
{
    // Nothing was started, so there is no thread to join and that is no error. Cleanup likewise
    // succeeds without a port, while a direct ktr540_uart_close reports it.
    EXPECT_EQ(ktr540_stop(), 0);
    EXPECT_EQ(ktr540_event_loop_thread_stop(), 0);
    EXPECT_EQ(ktr540_cleanup(), 0);
    EXPECT_EQ(ktr540_uart_close(), KTR540_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ktr540_uart_receive(), KTR540_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(ktr540_init("/nonexistent/ktr540-port"), KTR540_ERROR_PORT);
    EXPECT_EQ(ktr540_is_initialized(), 0);
}

// The whole life: reset and wake-up bytes on start, frames through the
// reader thread, and a vanished peer ending the thread instead of leaving it
// spinning on empty reads.
TEST_F(Ktr540Port, StartDeliversFramesOnTheReaderThreadAndAHangUpEndsIt)
{
    ASSERT_EQ(ktr540_init(path_.c_str()), 0);
    // Returns after about two seconds, with both writes already made, so the Drain below finds
    // them together.
    ASSERT_EQ(ktr540_start(), 0);
    EXPECT_EQ(Drain(), Join({{0x01, 0x00, 0x00, 0x0F}, Bytes(10, 0x00)}));
    EXPECT_EQ(ktr540_is_event_loop_started(), 1);

    // The counter is shared by the whole test program and still holds the frames of earlier tests;
    // it has to be reset before the write.
    framesCollected = 0;
    Write(ModuleFrame(0xAA, {0x02, 0x03}));
    // frames_ belongs to the reader thread until it has been joined.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (framesCollected == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every side of the pty goes: the waiting read fails.
    ::close(slave_);
    slave_ = -1;
    CloseMaster();
    // Longer than the five seconds a quiet read can last, so the thread has time to notice the
    // hang-up even if its read first runs to the time-out.
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (ktr540_is_event_loop_started() == 1 && std::chrono::steady_clock::now() < ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ktr540_is_event_loop_started(), 0);
    // The failed step was kept in last_step, and the first stop reports it.
    EXPECT_EQ(ktr540_stop(), KTR540_ERROR_THREAD_STOP);
    EXPECT_EQ(ktr540_stop(), 0);  // joined once
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], (SFrame{0xAA, {0x02, 0x03}}));
}

TEST_F(Ktr540Port, StopEndsARunningLoop)
{
    ASSERT_EQ(ktr540_init(path_.c_str()), 0);
    ASSERT_EQ(ktr540_event_loop_thread_start(), 0);
    // Stop blocks in the join, so it runs on a thread of its own while this one supplies the byte.
    // The explicit launch policy matters: a deferred call would not begin until get.
    auto stopped = std::async(std::launch::async, [] { return ktr540_stop(); });
    // The reader waits in a read of up to 5 s; a byte ends the wait early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause gives stop time to clear the flag, so the loop ends after this read. If the byte
    // came too early, the next read could last five seconds, which the limit of seven still
    // covers.
    Write({0x00});
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(7)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(ktr540_is_event_loop_started(), 0);
}

}  // namespace
