/*
 * Feeds a table of callables to RunGuarded and checks its return value together with the exact
 * text left in the stream. A callable that returns gives 0 and no text; one that throws gives 1
 * and a single line whose wording depends on the type of the exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <zmq.hpp>

#include "TopLevel.h"
#include "tarnweld/base/Exception.h"

namespace {

// line is compared with the whole stream, newline included, so extra output fails a case as well.
struct STopLevelCase {
    const char* name;
    std::function<void()> work;
    std::string line;
    int exitStatus;
};

TEST(TopLevel, TurnsEscapingExceptionsIntoOneLine)
{
    const STopLevelCase cases[] = {
        {"normal end", [] {}, "", 0},
        {"own exception", [] { throw Tarnweld::Exception("TarnweldCore", "process already started."); },
         "tarnweld-core service finished: [ EXCEPTION ] TarnweldCore: process already started.\n", 1},
        {"messaging error", [] { throw zmq::error_t(EADDRINUSE); },
         std::string("tarnweld-core service finished with zmq exception: ") + zmq_strerror(EADDRINUSE) + "\n", 1},
        {"standard exception", [] { throw std::out_of_range("index 7"); },
         "tarnweld-core service finished with excception: index 7\n", 1},
        {"anything else", [] { throw 42; }, "tarnweld-core service finished with unknown exception.\n", 1},
    };
    for (const auto& sample : cases) {
        std::ostringstream err;
        EXPECT_EQ(Tarnweld::Core::RunGuarded(sample.work, err), sample.exitStatus) << sample.name;
        EXPECT_EQ(err.str(), sample.line) << sample.name;
    }
}

}  // namespace
