/*
 * Keeps the authorization token in Base64 form and hands out copies of it under a mutex, so one
 * thread can replace it while others read it.
 */
#include "tarnweld/tna/AuthorizationToken.h"

#include "tarnweld/crypto/Crypto.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

void AuthorizationToken::UpdateAuthorizationToken(const std::string& raw)
{
    std::string encoded = Crypto::EncodeBase64(raw);
    std::lock_guard<std::mutex> lock(tokenMutex_);
    token_ = std::move(encoded);
}

std::string AuthorizationToken::GetAuthorizationToken()
{
    std::lock_guard<std::mutex> lock(tokenMutex_);
    return token_;
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
