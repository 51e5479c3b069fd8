#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "tarnweld/core/LogEntry.h"
#include "tarnweld/ipc/Context.h"
#include "tarnweld/ipc/ProtocolV1.h"

extern char** environ;

namespace TarnweldTest {

// The bytes of an unsigned number as this host stores it, built from shifts
// so that the expectation does not share the code under test's way of writing.
inline std::string HostBytes(std::uint64_t value, int size)
{
    std::string bytes;
    for (int index = size - 1; index >= 0; --index) {
        bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
    }
    const std::uint16_t probe = 1;
    if (*reinterpret_cast<const unsigned char*>(&probe) == 1) {
        bytes.assign(bytes.rbegin(), bytes.rend());  // little-endian host
    }
    return bytes;
}

inline std::string UniqueIpcName(const std::string& label)
{
    static std::atomic<int> counter{0};
    return "@/tarnweld-test/" + std::to_string(getpid()) + "/" + label + "/" + std::to_string(++counter);
}

inline std::string UniqueInprocName(const std::string& label)
{
    static std::atomic<int> counter{0};
    return "test/" + label + "/" + std::to_string(++counter);
}

// Waits for a condition, polling, for at most the bound.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A SUB socket that binds, as the hub's log input channel does; the library's
// own Subscribe always connects.
class BoundSubscriber {
public:
    explicit BoundSubscriber(const std::string& endpoint)
        : socket_(zmq_socket(Tarnweld::Socket::ZMQ::Context::getInstance(), ZMQ_SUB))
    {
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
        if (zmq_bind(socket_, endpoint.c_str()) != 0) {
            ADD_FAILURE() << "bind " << endpoint << ": " << zmq_strerror(zmq_errno());
        }
    }
    ~BoundSubscriber() { zmq_close(socket_); }
    BoundSubscriber(const BoundSubscriber&) = delete;
    BoundSubscriber& operator=(const BoundSubscriber&) = delete;

    // One frame, or an empty text after the time-out.
    std::string Receive(int timeoutMs)
    {
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        zmq_msg_t message;
        zmq_msg_init(&message);
        std::string frame;
        if (zmq_msg_recv(&message, socket_, 0) >= 0) {
            frame.assign(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
        return frame;
    }

private:
    void* socket_;
};

// The log entries of one frame, in order; other items are skipped. No frame
// (a timed-out receive) has none.
inline std::vector<Tarnweld::Log::LogEntry> DecodeEntries(const std::string& frame)
{
    if (frame.empty()) {
        return {};
    }
    Tarnweld::Protocols::ProtocolV1 protocol;
    static_cast<Tarnweld::BinaryBuffer&>(protocol) = frame;
    std::vector<Tarnweld::Log::LogEntry> entries;
    if (protocol.GetUint32(true) != Tarnweld::Protocols::ProtocolV1::kMagic) {
        ADD_FAILURE() << "frame without header";
        return entries;
    }
    while (!protocol.IsEnd()) {
        const std::size_t before = protocol.GetOffset();
        if (Tarnweld::Log::LogEntry::IsInProtocol(protocol)) {
            Tarnweld::Log::LogEntry entry;
            protocol >> entry;
            entries.push_back(entry);
        } else {
            protocol.GetNexBinaryBuffer();
        }
        if (protocol.GetOffset() == before) {
            break;
        }
    }
    return entries;
}

// An output stream that several threads may write while the test reads it.
class LockedTextBuffer : public std::streambuf {
public:
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

protected:
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            std::lock_guard<std::mutex> guard(mutex_);
            text_.push_back(traits_type::to_char_type(character));
        }
        return traits_type::not_eof(character);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::mutex mutex_;  // guards text_
    std::string text_;
};

// Sends descriptor 1 to a temporary file for its lifetime; Text() reads what
// has been written so far.
class StdoutCapture {
public:
    StdoutCapture() : file_(tmpfile()), saved_(dup(STDOUT_FILENO))
    {
        fflush(stdout);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        Restore();
        fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    void Restore()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string Text()
    {
        fflush(stdout);
        std::string text;
        char chunk[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = pread(fileno(file_), chunk, sizeof chunk, offset);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
            offset += got;
        }
        return text;
    }

private:
    FILE* file_;
    int saved_;
};

// Tests that use the system's fixed channel addresses would clash with other
// test programs running at the same time. They run their body in a copy of
// this test program inside a network namespace of its own (abstract socket
// names are per namespace) with a runtime directory of its own (the parent's
// private one, see PrivateNetworkUnshare):
//
//   if (!RunsInPrivateNetwork()) return;
//
// In the parent this starts the copy, checks that it passed and returns false.
namespace Internal {
inline void SpawnInPrivateNetwork(bool& runBody)
{
    runBody = false;
    if (getenv("TARNWELD_TEST_PRIVATE_NETWORK") != nullptr) {
        runBody = true;
        return;
    }
    const auto& unshareWords = Tarnweld::Testing::PrivateNetworkUnshare();
    if (unshareWords.empty()) {
        GTEST_SKIP() << "no network namespace available (unshare -n, also as a user namespace)";
    }
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string unshare = "unshare";
    std::vector<std::string> words = unshareWords;
    std::vector<char*> arguments = {&unshare[0]};
    for (auto& word : words) {
        arguments.push_back(&word[0]);
    }
    arguments.push_back(self);
    arguments.push_back(&filter[0]);
    arguments.push_back(nullptr);

    std::string marker = "TARNWELD_TEST_PRIVATE_NETWORK=1";
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    environment.push_back(&marker[0]);
    environment.push_back(nullptr);

    fflush(stdout);
    pid_t child = -1;
    ASSERT_EQ(posix_spawnp(&child, "unshare", nullptr, nullptr, arguments.data(), environment.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "test copy ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in its private network namespace (output above)";
}
}  // namespace Internal

inline bool RunsInPrivateNetwork()
{
    bool runBody = false;
    Internal::SpawnInPrivateNetwork(runBody);
    return runBody;
}

}  // namespace TarnweldTest
