#pragma once

#include <cstddef>
#include <ostream>

namespace Tarnweld::Core {

// Longest entry kept; characters typed beyond it are dropped without a "*".
constexpr std::size_t kMaxPasswordLength = 256;

// Asks twice for a password on inputFd without echo and, when both entries
// match, writes its encrypted form on one line of out. A mismatch, or input
// that ends or fails before an entry is complete, is reported on err and
// nothing is encrypted. Input that is not a terminal is read all the same.
// Errors of the crypto facility (an unusable key file) propagate.
void RunPasswordDialog(int inputFd, std::ostream& out, std::ostream& err);

}  // namespace Tarnweld::Core
