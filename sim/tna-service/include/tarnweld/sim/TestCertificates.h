#pragma once

// A throw-away certificate authority and a server certificate for
// "localhost" made with the openssl program, in a directory of the test's.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Tarnweld::Testing {

struct STestCertificates {
    std::string caDirectory;  // holds the CA in hashed form, for a CA path
    std::string serverCert;
    std::string serverKey;
    std::string otherCaDirectory;  // a CA that signed only the certificate below
    // A certificate for "localhost" signed by the other CA: a service that a
    // client trusting caDirectory refuses.
    std::string otherServerCert;
    std::string otherServerKey;
};

inline STestCertificates MakeTestCertificates(const std::filesystem::path& directory)
{
    const std::string d = directory.string();
    const std::string script =
        "set -e; cd '" + d +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=test CA'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj '/CN=other CA'\n"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'\n"
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > "
        "server.ext\n"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext\n"
        "openssl req -newkey rsa:2048 -nodes -keyout otherserver.key -out otherserver.csr -subj '/CN=localhost'\n"
        "openssl x509 -req -in otherserver.csr -CA other.crt -CAkey other.key -CAcreateserial -out otherserver.crt "
        "-days 2 -extfile server.ext\n"
        "mkdir capath othercapath\n"
        "cp ca.crt capath/ && openssl rehash capath\n"
        "cp other.crt othercapath/ && openssl rehash othercapath\n";
    const std::string scriptFile = d + "/make-certificates.sh";
    {
        FILE* file = std::fopen(scriptFile.c_str(), "w");
        if (file == nullptr) {
            throw std::runtime_error("cannot write " + scriptFile);
        }
        std::fputs(script.c_str(), file);
        std::fclose(file);
    }
    if (std::system(("/bin/sh '" + scriptFile + "' >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("openssl failed to make the test certificates");
    }
    return {d + "/capath/",      d + "/server.crt",      d + "/server.key",
            d + "/othercapath/", d + "/otherserver.crt", d + "/otherserver.key"};
}

}  // namespace Tarnweld::Testing
