#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

namespace TarnweldTest {

// An abstract-namespace name no other test or test process uses.
inline std::string UniqueIpcName(const std::string& label)
{
    static std::atomic<int> counter{0};
    return "@/tarnweld-test/" + std::to_string(getpid()) + "/" + label + "/" + std::to_string(++counter);
}

inline std::string UniqueInprocName(const std::string& label)
{
    static std::atomic<int> counter{0};
    return "test/" + label + "/" + std::to_string(++counter);
}

}  // namespace TarnweldTest
