#pragma once

#include <mutex>
#include <string>

namespace Tarnweld {
namespace DeviceInterfaces {
namespace SecureBeacon {

// The secure frame routines keep one digest state, one checksum state and
// the master secret process-wide without locking. Every call into them from
// this module holds this lock.
std::mutex& SecurityRoutinesLock();

// Loads the deployment's master secret from a file and hands it to the
// frame routines. The file must be a regular file of its owner (root or the
// process's own user) that nobody else may read or write, holding either the
// 32 secret bytes or 64 hexadecimal characters with an optional final line
// end. The secret never leaves the routines' store; error texts name the
// path and the fault, never the content.
//
// Returns an empty text on success, otherwise what is wrong.
std::string LoadMasterSecret(const std::string& path);

}  // namespace SecureBeacon
}  // namespace DeviceInterfaces
}  // namespace Tarnweld
