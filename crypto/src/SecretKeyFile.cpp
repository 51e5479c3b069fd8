#include "SecretKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <crypto++/osrng.h>

#include "tarnweld/base/Exception.h"

namespace Tarnweld::CryptoDetail {

namespace {

constexpr const char* kSource = "Crypto";

[[noreturn]] void Fail(const std::string& message)
{
    throw Exception(kSource, message);
}

[[noreturn]] void FailWithErrno(const std::string& what, const std::string& path, int error)
{
    Fail(what + " " + path + ": " + std::strerror(error) + ".");
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Get() const { return fd_; }
    // Reports a failing close, which can be where a write error shows up.
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Reads the open key file. Returns false when the file is not a plain file of
// exactly one key.
bool ReadKey(int fd, const std::string& path, Key& key)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        FailWithErrno("cannot inspect secret key file", path, errno);
    }
    if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(key.size())) {
        return false;
    }
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t got = ::read(fd, key.data() + done, key.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            FailWithErrno("cannot read secret key file", path, errno);
        }
        if (got == 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Opens and reads the key file; returns false only when it does not exist.
bool TryLoad(const std::string& path, Key& secret)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ENOENT) {
            return false;
        }
        FailWithErrno("cannot open secret key file", path, errno);
    }
    Key key{};
    if (!ReadKey(file.Get(), path, key)) {
        Wipe(key.data(), key.size());
        Fail("secret key file " + path + " does not hold a " + std::to_string(key.size()) + "-byte key.");
    }
    secret = key;
    Wipe(key.data(), key.size());
    return true;
}

void CreateParentDirectories(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            FailWithErrno("cannot create directory", directory, errno);
        }
    }
}

void WriteAll(int fd, const unsigned char* data, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            FailWithErrno("cannot write secret key file", path, errno);
        }
        done += static_cast<std::size_t>(written);
    }
}

// Writes a fresh secret under a temporary name and links it into place, so
// that a second process never sees a half-written key file: whoever links
// first wins and everybody else reads that file.
void CreateSecretFile(const std::string& path)
{
    CreateParentDirectories(path);

    Key secret{};
    CryptoPP::OS_GenerateRandomBlock(false, secret.data(), secret.size());

    std::random_device entropy;
    const std::string temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file.Get() < 0) {
        Wipe(secret.data(), secret.size());
        FailWithErrno("cannot create secret key file", temporary, errno);
    }
    try {
        WriteAll(file.Get(), secret.data(), secret.size(), temporary);
        Wipe(secret.data(), secret.size());
        // The umask can only take bits away, but be explicit about the result.
        if (::fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0 || ::fsync(file.Get()) != 0 || !file.Close()) {
            FailWithErrno("cannot write secret key file", temporary, errno);
        }
        if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            FailWithErrno("cannot create secret key file", path, errno);
        }
    } catch (...) {
        Wipe(secret.data(), secret.size());
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

}  // namespace

Key LoadSecret(const std::string& path)
{
    Key secret{};
    if (!TryLoad(path, secret)) {
        Fail("secret key file " + path + " does not exist.");
    }
    return secret;
}

Key LoadOrCreateSecret(const std::string& path)
{
    Key secret{};
    if (TryLoad(path, secret)) {
        return secret;
    }
    CreateSecretFile(path);
    return LoadSecret(path);
}

}  // namespace Tarnweld::CryptoDetail
