// Runs one crypto operation in a process of its own, so that the tests can
// check that results survive the end of the process that made them.
//   crypto-test-helper encrypt-password PASSWORD   -> text on stdout
//   crypto-test-helper decrypt-password TEXT       -> password on stdout
//   crypto-test-helper encrypt-data KEY < plain    -> ciphertext on stdout
//   crypto-test-helper decrypt-data KEY < cipher   -> plain on stdout
#include <iostream>
#include <iterator>
#include <string>

#include "tarnweld/crypto/Crypto.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: crypto-test-helper OPERATION ARGUMENT\n";
        return 2;
    }
    const std::string operation = argv[1];
    const std::string argument = argv[2];
    try {
        if (operation == "encrypt-password") {
            std::cout << Tarnweld::Crypto::EncryptPassword(argument);
        } else if (operation == "decrypt-password") {
            std::cout << Tarnweld::Crypto::DecryptPassword(argument);
        } else if (operation == "encrypt-data" || operation == "decrypt-data") {
            const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
            const Tarnweld::Crypto crypto(argument);
            std::cout << (operation == "encrypt-data" ? crypto.EncryptData(input) : crypto.DecryptData(input));
        } else {
            std::cerr << "unknown operation " << operation << "\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
