/*
 * Loads a secret from a file in one pass: open, check the file's kind, owner and mode, read a
 * bounded amount, decode it and hand the bytes to the frame routines. The checks use the open
 * descriptor, so they apply to the very file that is read even if the path is replaced meanwhile.
 * Once reading has begun, each return first wipes the buffers filled so far. The shared lock is
 * held only for the hand-over, so slow file access does not hold up frame building.
 */
#include "tarnweld/securebeacon/MasterSecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarnweld/securebeacon/SecureFrames.h"

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

namespace {

constexpr std::size_t kSecretLength = SECURITY_MASTER_SECRET_LENGTH;
// Room for the longest accepted form (64 digits and "\r\n") plus one byte
// to see that a file is longer.
constexpr std::size_t kReadLimit = 2 * kSecretLength + 3;

// Returns -1 for a character that is no digit, so both halves must be checked before they are
// combined.
int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

// Zeroes a buffer in a way the compiler does not drop.
template <std::size_t N>
void Wipe(std::array<std::uint8_t, N>& buffer)
{
    volatile std::uint8_t* bytes = buffer.data();
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = 0;
    }
}

// Owns the descriptor, so each early return of the loader closes it. Copying is deleted because
// two owners would close the same number twice, the second time perhaps hitting a file opened
// since.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// The secret bytes from the file's content, or the fault.
std::string Decode(const std::array<std::uint8_t, kReadLimit>& content, std::size_t length,
                   std::array<std::uint8_t, kSecretLength>& secret)
{
    // Must come before the line end is trimmed: a raw secret may end in the byte 0x0A, and
    // trimming would cut it to 31 bytes.
    if (length == kSecretLength) {
        std::memcpy(secret.data(), content.data(), kSecretLength);
        return {};
    }
    std::size_t digits = length;
    // Removes one "\n" or "\r\n" at most; a lone "\r" stays. A file that fills the whole buffer of
    // 67 bytes keeps at least 65 and is refused below.
    if (digits > 0 && content[digits - 1] == '\n') {
        --digits;
        if (digits > 0 && content[digits - 1] == '\r') {
            --digits;
        }
    }
    if (digits != 2 * kSecretLength) {
        return "wrong size of " + std::to_string(length) + " bytes (32 bytes or 64 hexadecimal characters expected)";
    }
    for (std::size_t i = 0; i < kSecretLength; ++i) {
        const int high = HexValue(static_cast<char>(content[2 * i]));
        const int low = HexValue(static_cast<char>(content[2 * i + 1]));
        if (high < 0 || low < 0) {
            // The output may be partly filled by now; the caller discards and wipes it.
            return "64 characters that are not all hexadecimal digits";
        }
        secret[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return {};
}

}  // namespace

std::mutex& SecurityRoutinesLock()
{
    // Constructed on first use, which the language makes thread-safe, so it is ready however early
    // a caller arrives.
    static std::mutex lock;
    return lock;
}

std::string LoadMasterSecret(const std::string& path)
{
    if (path.empty()) {
        return "no file named";
    }
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, so the kind check below is reached.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        return std::string("cannot inspect: ") + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return "owned by user " + std::to_string(status.st_uid) + ", neither root nor this process's user";
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // The mask drops the file type bits, leaving at most four octal digits.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string("accessible to other users (mode ") + mode + ", 0600 or 0400 expected)";
    }

    std::array<std::uint8_t, kReadLimit> content{};
    std::size_t length = 0;
    // Reads until end of file or a full buffer, since one read may return less than asked. A
    // longer file is therefore reported with the buffer's size, not its own.
    while (length < content.size()) {
        const ssize_t got = ::read(file.Get(), content.data() + length, content.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Earlier rounds may have stored part of the secret. Wiping makes no system call, so
            // errno still belongs to the read.
            Wipe(content);
            return std::string("cannot read: ") + std::strerror(errno);
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }

    std::array<std::uint8_t, kSecretLength> secret{};
    const std::string fault = Decode(content, length, secret);
    Wipe(content);
    // With a fault the routines keep whatever secret they had.
    if (fault.empty()) {
        std::lock_guard<std::mutex> guard(SecurityRoutinesLock());
        SecuritySetMasterSecret(secret.data());
    }
    Wipe(secret);
    return fault;
}

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
