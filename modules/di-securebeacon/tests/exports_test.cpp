// The built module exports the frame routines under their plain names, and
// the exported routines are the working ones.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tarnweld/securebeacon/SecureFrames.h"

// Loads the built library as a host would at run time and looks its functions up by name. It then
// compares a key derived through the looked-up functions with one from direct calls, so a name
// that resolves to something else does not pass unnoticed.
TEST(BeaconModuleExports, FrameRoutinesUnderTheirPlainNames)
{
    const std::string path = TARNWELD_BINARY_DIR "/lib/di-securebeacon.so";
    // RTLD_NOW resolves undefined functions during the load, so a missing dependency fails here
    // rather than at a later call. RTLD_LOCAL keeps the module's symbols from serving libraries
    // loaded afterwards.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Nothing below works without a handle, so the test stops and prints the loader's own message.
    ASSERT_NE(module, nullptr) << ::dlerror();
    for (const char* name : {"SecurityGenerateKey",
                             "SecurityGenerateSecureID",
                             "SecurityGeneratePin",
                             "SecurityEncryptDataV1",
                             "SecurityEncryptDataV2",
                             "SecurityValidateDataLength",
                             "SecurityValidateDataChecksum",
                             "SecurityDecryptDataOnline",
                             "SecurityDecryptDataOffline",
                             "SecurityDecryptData",
                             "SecurityDecryptDataMultiKey",
                             "SecurityDecryptData3Hours",
                             "AES256EncryptCFB",
                             "AES256DecryptCFB",
                             "sha256_init",
                             "sha256_update",
                             "sha256_update_byte",
                             "sha256_final",
                             "Fletcher16Checksum_init",
                             "Fletcher16Checksum_update",
                             "Fletcher16Checksum_getChecksum",
                             "g_sFletcher16Data",
                             "SecuritySetMasterSecret",
                             "SecurityClearMasterSecret",
                             "module_new",
                             "module_delete"}) {
        // A name is found only in its exact, unmangled form. The expectation does not end the
        // loop, so one run lists all the names that are absent.
        EXPECT_NE(::dlsym(module, name), nullptr) << name;
    }

    // The module's key for a date equals the library's for the same secret.
    using SetSecret = void (*)(const std::uint8_t*);
    using GenerateKey = void (*)(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t*);
    // dlsym returns an untyped pointer, so these signatures are unchecked and must be kept equal
    // to the declarations in the routines' header.
    const auto setSecret = reinterpret_cast<SetSecret>(::dlsym(module, "SecuritySetMasterSecret"));
    const auto generateKey = reinterpret_cast<GenerateKey>(::dlsym(module, "SecurityGenerateKey"));
    // Ends the test before a null function pointer could be called.
    ASSERT_TRUE(setSecret != nullptr && generateKey != nullptr);
    std::uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        // Gives 200 down to 169, all different, so byte order matters to the result.
        secret[i] = static_cast<std::uint8_t>(200 - i);
    }
    std::uint8_t fromModule[32];
    std::uint8_t fromLibrary[32];
    // Each side receives the secret through its own entry before it derives the key for the same
    // date and slot.
    setSecret(secret);
    generateKey(2026, 12, 13, 0, fromModule);
    SecuritySetMasterSecret(secret);
    SecurityGenerateKey(2026, 12, 13, 0, fromLibrary);
    SecurityClearMasterSecret();
    EXPECT_EQ(std::memcmp(fromModule, fromLibrary, 32), 0);
    ::dlclose(module);
}
