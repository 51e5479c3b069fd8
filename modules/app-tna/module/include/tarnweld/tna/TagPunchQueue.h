#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tarnweld/tna/TagPunch.h"

namespace Tarnweld {
namespace Applications {
namespace TNA {

// The application's punches on their way to the TNA client: repeated reads
// of one tag are suppressed, valid punches wait in read order, and punches
// whose handling failed go back in, the whole queue sorted oldest first.
//
// Offer runs on the module's worker thread, Take and Requeue on the queue
// handler thread; the queue has its own mutex. The last accepted read is
// used on the worker thread only.
class TagPunchQueue {
public:
    enum class EOffer {
        Debounced,  // the same tag again within the debounce time: nothing changed
        Queued,     // a valid punch, now queued
        Invalid     // accepted as the last read but not queued (no timestamp or no identifier)
    };

    explicit TagPunchQueue(std::uint64_t debounceSeconds = 10) : debounceSeconds_(debounceSeconds) {}

    void SetDebounceTime(std::uint64_t seconds) { debounceSeconds_ = seconds; }
    // True when a read of this tag at this time repeats the last accepted
    // read: the same identifier, and the new timestamp minus the last one,
    // as an unsigned 64-bit difference, below the debounce time (an older
    // timestamp wraps around and is never suppressed).
    bool IsDebounced(const TagPunch& punch) const;
    EOffer Offer(const TagPunch& punch);

    // Every queued punch, in order; the queue is left empty.
    std::vector<TagPunch> TakeAll();
    // Appends the punches and sorts the whole queue by timestamp, oldest
    // first (punches with one timestamp keep their order).
    void Requeue(const std::vector<TagPunch>& punches);
    std::size_t Size();

private:
    std::uint64_t debounceSeconds_;
    std::string lastTagId_;
    std::uint64_t lastTimestamp_ = 0;

    std::mutex mutex_;
    std::vector<TagPunch> queue_;  // guarded by mutex_
};

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
