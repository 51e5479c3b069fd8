#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tarnweld::Transport::MQTT {

// Broker connection settings.
struct SConnection {
    std::string bindAddress;  // local address to bind before connecting; empty: no bind
    std::string host;
    std::uint16_t port = 1883;
    std::uint16_t keepAlive = 20;  // seconds
    bool cleanSession = true;
    std::int32_t qos = 0;  // used for publish and subscribe
};

// TLS is switched on by a CA file or a CA path; every empty text means "none"
// or "library default".
struct STLSOptions {
    // Library values: 0 none, 1 require a valid broker certificate. Left unset
    // it means 1: naming a TLS version or ciphers must never switch the broker
    // check off by accident, so only an explicit 0 does that.
    static constexpr std::uint8_t kRequireCertificate = 1;

    std::string caFile;
    std::string caPath;
    std::string certificateFile;  // client certificate
    std::string keyFile;          // client private key
    std::string tlsVersion;       // as the library accepts it, e.g. "tlsv1.2"
    std::string ciphers;
    std::optional<std::uint8_t> certificateRequirements;
    bool insecure = false;  // skip the host-name check of the broker certificate
};

// The password is in the form Tarnweld::Crypto::EncryptPassword makes (what
// "tarnweld-core -e" prints); it is decrypted only to hand it to the library.
struct SCredentials {
    std::string userName;
    std::string password;
};

struct SLastWillTestament {
    std::string topic;
    std::string payload;
    std::int32_t qos = 0;
    bool retain = false;
};

}  // namespace Tarnweld::Transport::MQTT
