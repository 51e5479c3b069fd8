#pragma once

#include <string>

#include "AesGcm.h"

// The device secret behind password encryption: 32 random bytes in a file that
// only its owner may read.
namespace Tarnweld::CryptoDetail {

// Throws Exception("Crypto", ...) naming the path when the file is missing,
// unreadable or not exactly one key long.
Key LoadSecret(const std::string& path);

// Like LoadSecret, but creates the file first when it does not exist.
Key LoadOrCreateSecret(const std::string& path);

}  // namespace Tarnweld::CryptoDetail
