#pragma once

#include <string>

#include "tarnweld/tna/Crypto.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The bytes of one file.
template <typename T>
class FileContent {
public:
    FileContent() = default;
    explicit FileContent(const std::string& content) : content_(content) {}
    virtual ~FileContent() = default;

    const std::string& GetContent() const { return content_; }
    void SetContent(const std::string& content) { content_ = content; }

protected:
    std::string content_;
};

// A file that holds an object's text form encrypted under the storage key.
template <typename T>
class EncryptedFileContent : private Crypto, public FileContent<T> {
public:
    explicit EncryptedFileContent(const std::string& storageKey) : Crypto(storageKey) {}
    EncryptedFileContent(const std::string& storageKey, const std::string& content)
        : Crypto(storageKey), FileContent<T>(content)
    {
    }

    // content = Encrypt(object.Serialize())
    void FromObject(const T& object) { this->content_ = Encrypt(object.Serialize()); }
    // object.Deserialize(Decrypt(content)); throws what the object's
    // Deserialize throws.
    void ToObject(T& object) const { object.Deserialize(Decrypt(this->content_)); }
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
