#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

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

// Polls the predicate every millisecond until it holds or the bound passes.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads of this process.
inline std::size_t ThreadCount()
{
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

}  // namespace TarnweldTest
