// The two key files a deployment writes by hand: app-tna's storage key and
// the secure beacon's master secret, read from a real file whose mode the
// first byte chooses. A file is taken exactly when its mode shuts out group
// and others and its content has the documented form, and then it gives the
// key that content spells; a refusal reads the same for any content of the
// same form, so it cannot quote the key.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tarnweld/securebeacon/MasterSecret.h"
#include "tarnweld/securebeacon/SecureFrames.h"
#include "tarnweld/tna/StorageKey.h"

namespace {

using Tarnweld::Applications::TNA::ReadStorageKey;
using Tarnweld::Applications::TNA::StorageKeyException;
using Tarnweld::DeviceInterfaces::SecureBeacon::LoadMasterSecret;

void Expect(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

class KeyFile {
public:
    KeyFile()
    {
        char pattern[] = "/tmp/tarnweld-fuzz-secret-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        directory_ = pattern;
        path_ = directory_ + "/key";
    }
    ~KeyFile()
    {
        std::remove(path_.c_str());
        ::rmdir(directory_.c_str());
    }

    const std::string& Write(const std::string& content, mode_t mode)
    {
        std::remove(path_.c_str());
        std::ofstream(path_, std::ios::binary) << content;
        if (::chmod(path_.c_str(), mode) != 0) {
            std::abort();
        }
        return path_;
    }

private:
    std::string directory_;
    std::string path_;
};

// The content with every byte replaced by the next one of its own class
// (line ends, decimal digits, lower and upper hexadecimal letters, other
// printable characters, other bytes): no reader can tell the two apart by
// form, so a refusal that does not quote the content reads the same for both.
std::string Twin(const std::string& content)
{
    static const std::array<std::string, 5> kClasses = [] {
        std::array<std::string, 5> classes;
        for (int c = 0; c < 256; ++c) {
            const char byte = static_cast<char>(c);
            if (c == '\n' || c == '\r') {
                continue;
            }
            if (c >= '0' && c <= '9') {
                classes[0] += byte;
            } else if (c >= 'a' && c <= 'f') {
                classes[1] += byte;
            } else if (c >= 'A' && c <= 'F') {
                classes[2] += byte;
            } else if (c >= 0x20 && c <= 0x7E) {
                classes[3] += byte;
            } else {
                classes[4] += byte;
            }
        }
        return classes;
    }();
    std::string twin = content;
    for (char& byte : twin) {
        for (const std::string& members : kClasses) {
            const std::size_t at = members.find(byte);
            if (at != std::string::npos) {
                byte = members[(at + 1) % members.size()];
                break;
            }
        }
    }
    return twin;
}

bool IsStorageKeyText(const std::string& content)
{
    std::string key = content;
    if (!key.empty() && key.back() == '\n') {
        key.pop_back();
        if (!key.empty() && key.back() == '\r') {
            key.pop_back();
        }
    }
    if (key.size() != 32) {
        return false;
    }
    for (const char c : key) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// The key, or the refusal's text.
std::string StorageKeyOrFault(const std::string& path, bool& taken)
{
    try {
        taken = true;
        return ReadStorageKey(path);
    } catch (const StorageKeyException& error) {
        taken = false;
        return error.what();
    }
}

void CheckStorageKey(KeyFile& file, const std::string& content, mode_t mode)
{
    const bool private_ = (mode & 077) == 0;
    bool taken = false;
    const std::string result = StorageKeyOrFault(file.Write(content, mode), taken);
    if (taken) {
        Expect(private_ && IsStorageKeyText(content));
        Expect(result == content || result + "\n" == content || result + "\r\n" == content);
        return;
    }
    Expect(!private_ || !IsStorageKeyText(content));
    bool twinTaken = false;
    Expect(StorageKeyOrFault(file.Write(Twin(content), mode), twinTaken) == result && !twinTaken);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The secret the content spells, when it has one of the two forms.
bool SpelledSecret(const std::string& content, std::array<std::uint8_t, SECURITY_MASTER_SECRET_LENGTH>& secret)
{
    if (content.size() == secret.size()) {
        std::copy(content.begin(), content.end(), secret.begin());
        return true;
    }
    std::string digits = content;
    if (!digits.empty() && digits.back() == '\n') {
        digits.pop_back();
        if (!digits.empty() && digits.back() == '\r') {
            digits.pop_back();
        }
    }
    if (digits.size() != 2 * secret.size()) {
        return false;
    }
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const int high = HexDigit(digits[2 * i]);
        const int low = HexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        secret[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

std::array<std::uint8_t, 32> DerivedKey()
{
    std::array<std::uint8_t, 32> key{};
    SecurityGenerateKey(2026, 12, 14, 0, key.data());
    return key;
}

void CheckMasterSecret(KeyFile& file, const std::string& content, mode_t mode)
{
    const bool private_ = (mode & 077) == 0;
    SecurityClearMasterSecret();
    const std::string fault = LoadMasterSecret(file.Write(content, mode));
    std::array<std::uint8_t, SECURITY_MASTER_SECRET_LENGTH> expected{};
    const bool spelled = SpelledSecret(content, expected);
    if (!fault.empty()) {
        Expect(!private_ || !spelled);
        Expect(LoadMasterSecret(file.Write(Twin(content), mode)) == fault);
        return;
    }
    Expect(private_ && spelled);
    // The routines now derive from the spelled secret.
    const auto loaded = DerivedKey();
    SecuritySetMasterSecret(expected.data());
    Expect(DerivedKey() == loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static KeyFile file;
    if (size == 0) {
        return 0;
    }
    static const mode_t kModes[] = {0600, 0400, 0640, 0604, 0660, 0644};
    const mode_t mode = kModes[data[0] % 6];
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    CheckStorageKey(file, content, mode);
    CheckMasterSecret(file, content, mode);
    return 0;
}
