/*
 * Builds the hub executable's path at compile time; TARNWELD_BINARY_DIR must be a string literal.
 */
#pragma once

#include <string>

#include "TestProcess.h"

namespace Tarnweld::Testing {

inline std::string CoreBinary()
{
    return TARNWELD_BINARY_DIR "/bin/tarnweld-core";
}

}  // namespace Tarnweld::Testing
