#pragma once

#include <string>

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The file cipher: byte string in, new byte string out.
class ICrypto {
public:
    virtual ~ICrypto() = default;
    virtual std::string Encrypt(const std::string& data) const = 0;
    virtual std::string Decrypt(const std::string& data) const = 0;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
