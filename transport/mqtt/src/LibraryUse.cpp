/*
 * Keeps the MQTT library initialised while at least one LibraryUse lives: the first initialises
 * it, the last cleans up. One mutex covers both counting and library calls.
 */
#include "LibraryUse.h"

#include <mosquitto.h>

#include <mutex>

#include "tarnweld/base/Exception.h"
#include "tarnweld/transport/mqtt/Client.h"

namespace Tarnweld::Transport::MQTT {

namespace {

std::mutex libraryMutex;
int libraryUsers = 0;  // guarded by libraryMutex

}  // namespace

LibraryUse::LibraryUse()
{
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (libraryUsers == 0) {
        const int result = mosquitto_lib_init();
        if (result != MOSQ_ERR_SUCCESS) {
            // Thrown before the increment, so the count stays 0 and the next user tries again.
            throw Exception("MQTT", "unable to initialize the MQTT library. Reason: " + ErrorMessage(result));
        }
    }
    ++libraryUsers;
}

LibraryUse::~LibraryUse()
{
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (--libraryUsers == 0) {
        mosquitto_lib_cleanup();
    }
}

}  // namespace Tarnweld::Transport::MQTT
