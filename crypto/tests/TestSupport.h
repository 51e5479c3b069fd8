/*
 * Builds the helper program's path from TARNWELD_BINARY_DIR, a string literal macro.
 */
#pragma once

#include <string>

#include "TestProcess.h"

namespace Tarnweld::Testing {

inline std::string HelperPath()
{
    return TARNWELD_BINARY_DIR "/bin/crypto-test-helper";
}

}  // namespace Tarnweld::Testing
