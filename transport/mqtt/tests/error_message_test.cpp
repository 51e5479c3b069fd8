/*
 * Pins the exact text ErrorMessage builds from a mosquitto result code: "code - library text" in
 * general, and for MOSQ_ERR_ERRNO "14 / errno [ system text ]", read from the calling thread's
 * errno.
 */
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarnweld/transport/mqtt/Client.h"

namespace {

using Tarnweld::Transport::MQTT::ErrorMessage;

TEST(MqttErrorMessage, SystemErrorCarriesErrnoAndItsText)
{
    errno = ECONNREFUSED;
    EXPECT_EQ(ErrorMessage(MOSQ_ERR_ERRNO), "14 / 111 [ " + std::string(std::strerror(111)) + " ]");
    // errno is not set again here, so this also needs the first call to have left it at 111.
    EXPECT_EQ(ErrorMessage(MOSQ_ERR_ERRNO), "14 / 111 [ Connection refused ]");
}

TEST(MqttErrorMessage, LibraryCodesCarryTheLibraryText)
{
    struct SCase {
        int code;
        std::string expected;
    };
    const SCase cases[] = {
        {MOSQ_ERR_SUCCESS, "0 - No error."},
        {MOSQ_ERR_INVAL, "3 - Invalid function arguments provided."},
        {MOSQ_ERR_NO_CONN, "4 - The client is not currently connected."},
        {MOSQ_ERR_CONN_REFUSED, "5 - The connection was refused."},
        {MOSQ_ERR_TLS, "8 - A TLS error occurred."},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ErrorMessage(testCase.code), testCase.expected) << testCase.code;
        // Ties the literals above to the linked library's own wording.
        EXPECT_EQ(ErrorMessage(testCase.code),
                  std::to_string(testCase.code) + " - " + mosquitto_strerror(testCase.code));
    }
}

}  // namespace
