#pragma once

#include <mutex>
#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

class IAuthorizationToken {
public:
    virtual ~IAuthorizationToken() = default;
    virtual void UpdateAuthorizationToken(const std::string& raw) = 0;
    virtual std::string GetAuthorizationToken() = 0;
};

// The token that authorizes the gateway with the service: the Base64 form of
// the raw secure frame. It is a credential: never write it to a log.
class AuthorizationToken : public IAuthorizationToken {
public:
    AuthorizationToken() = default;
    ~AuthorizationToken() override = default;

    // Stores the Base64 encoding of the raw bytes.
    void UpdateAuthorizationToken(const std::string& raw) override;
    // The stored text, empty until the first update.
    std::string GetAuthorizationToken() override;

private:
    // Updated by the application, read by the timer and punch threads.
    std::mutex tokenMutex_;
    std::string token_;  // guarded by tokenMutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
