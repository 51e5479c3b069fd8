#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnweld/tna/TagPunch.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The reader's recent reads (its device state "reads": entries "<n>:<seconds>:<hex
// identifier>", oldest first, separated by ';'), so that two reads reported
// close together are both taken although the device is fetched only after
// the second: the application remembers the last n it took.
//
// Used on the module's worker thread only.
class ReaderReads {
public:
    struct SRead {
        std::uint64_t number = 0;
        TagPunch punch;
    };

    // The entries, or nothing (with the reason) for a text that is not of
    // that form.
    static std::optional<std::vector<SRead>> Parse(const std::string& text, std::string& error);

    // The reads not taken yet, oldest first; remembers the newest. A count
    // that went back means the reader started again: all of it is new.
    // missed is set to the reads that fell out of the list before they were
    // taken (never seen).
    std::vector<TagPunch> Take(const std::vector<SRead>& reads, std::uint64_t& missed);

private:
    std::uint64_t last_ = 0;
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
