/*
 * Equips the loader tests with fixture library paths, a loader that records its log lines and a
 * scratch directory for each test. SetUp() puts the path of a trace file into the environment for
 * the fixture libraries, and tests read the order of events back from that file.
 */
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnweld/core/LogLevel.h"

namespace LoaderSupport {

using Tarnweld::Log::LogLevel;

// A name such as "abc" gives lib/abc.so below the build's binary directory.
inline std::string FixturePath(const std::string& name)
{
    return std::string(TARNWELD_BINARY_DIR) + "/lib/" + name + ".so";
}

// True while the library is mapped into this process; does not load it.
inline bool IsLibraryLoaded(const std::string& path)
{
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but that handle counts as
    // a reference. Without the dlclose below, the check itself would keep the library mapped.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);
    return true;
}

struct LogLine {
    LogLevel::ELogLevel level;
    std::string message;
    bool operator==(const LogLine& other) const { return level == other.level && message == other.message; }
};

// GoogleTest finds this through the namespace of LogLine and uses it to show lines in failure
// messages, so the two must stay together.
inline void PrintTo(const LogLine& line, std::ostream* out)
{
    *out << LogLevel::AsString(line.level) << " \"" << line.message << "\"";
}

// A loader that keeps what it logs. Frees its items in its own destructor so
// that the lines of the final unload are kept as well.
template <class BaseLoader>
class Recording : public BaseLoader {
public:
    // Once this body has ended and the base destructor runs, virtual calls no longer reach the
    // Log() below.
    ~Recording() override { this->FreeItems(); }

    // Replaces the base's logging and does not forward to it.
    void Log(const std::string& message, const LogLevel::ELogLevel& level) override
    {
        std::lock_guard<std::mutex> guard(linesMutex_);
        lines_.push_back({level, message});
    }

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> guard(linesMutex_);
        return lines_;
    }

    std::vector<std::string> Messages(LogLevel::ELogLevel level) const
    {
        std::vector<std::string> messages;
        // Works on the copy from Lines(), which takes the lock itself; holding the mutex here too
        // would deadlock.
        for (const auto& line : Lines()) {
            if (line.level == level) {
                messages.push_back(line.message);
            }
        }
        return messages;
    }

    void ClearLines()
    {
        std::lock_guard<std::mutex> guard(linesMutex_);
        lines_.clear();
    }

private:
    mutable std::mutex linesMutex_;  // guards lines_
    std::vector<LogLine> lines_;
};

// A scratch directory with the trace file that the fixture libraries write.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnweld-loader-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the pattern afterwards holds the
        // real directory name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        tracePath_ = dir_ + "/trace";
        ::setenv("TARNWELD_FIXTURE_TRACE", tracePath_.c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("TARNWELD_FIXTURE_TRACE");
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string WriteFile(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned.
        std::ofstream(path) << content;
        return path;
    }

    std::vector<std::string> Trace() const
    {
        std::vector<std::string> lines;
        // If no library has written a trace, the file cannot be opened and the result is empty.
        std::ifstream in(tracePath_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Position of the event in the trace, or -1.
    long TraceIndex(const std::string& event) const
    {
        // One copy is kept so that both iterators belong to the same vector. With the lines "new"
        // and "start", the event "start" gives 1; a repeated event gives its first position.
        const auto lines = Trace();
        const auto found = std::find(lines.begin(), lines.end(), event);
        return found == lines.end() ? -1 : std::distance(lines.begin(), found);
    }

    std::string dir_;
    std::string tracePath_;
};

}  // namespace LoaderSupport
