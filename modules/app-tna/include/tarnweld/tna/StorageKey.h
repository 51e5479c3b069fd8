#pragma once

#include <string>

#include "tarnweld/base/Exception.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

class StorageKeyException : public Exception {
public:
    explicit StorageKeyException(const std::string& message) : Exception("StorageKey", message), reason_(message) {}

    // The fault alone, without the exception's prefix.
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// What app-tna says, once, at its start when the key cannot be used: no punch
// is registered at all, since none may be stored in the clear.
inline std::string NoPunchWithoutStorageKey(const std::string& reason)
{
    return "No punch can be registered: " + reason +
           ". Punches are never stored in the clear; provide the storage key file and restart the hub.";
}

// Reads the storage key from the file that the deployment names. The file
// must be a regular file (a symbolic link is refused), owned by root or by
// the running user, with no permission for group or others, and hold exactly
// 32 printable ASCII characters, optionally followed by one line break.
// Throws StorageKeyException otherwise; no message contains key material.
std::string ReadStorageKey(const std::string& path);

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
