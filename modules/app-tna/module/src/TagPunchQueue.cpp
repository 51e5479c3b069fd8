/*
 * Holds punches until they are taken, leaving out quick repeats of the last tag. TakeAll empties
 * the queue, and Requeue puts a batch back in time order. The mutex covers queue_, not the
 * last-read fields.
 */
#include "tarnweld/tna/TagPunchQueue.h"

#include <algorithm>

namespace Tarnweld {
namespace Applications {
namespace TNA {

bool TagPunchQueue::IsDebounced(const TagPunch& punch) const
{
    // An older timestamp makes the unsigned difference wrap to a huge value, so 999 after 1000 is
    // not debounced.
    return punch.GetTagId() == lastTagId_ && punch.GetTimestamp() - lastTimestamp_ < debounceSeconds_;
}

TagPunchQueue::EOffer TagPunchQueue::Offer(const TagPunch& punch)
{
    if (IsDebounced(punch)) {
        return EOffer::Debounced;
    }
    // Stored before the validity check, so an invalid read also starts a debounce window. A
    // debounced read returned earlier and does not extend it.
    lastTagId_ = punch.GetTagId();
    lastTimestamp_ = punch.GetTimestamp();
    if (!punch.IsValid()) {
        return EOffer::Invalid;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(punch);
    return EOffer::Queued;
}

std::vector<TagPunch> TagPunchQueue::TakeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TagPunch> taken;
    taken.swap(queue_);
    return taken;
}

void TagPunchQueue::Requeue(const std::vector<TagPunch>& punches)
{
    if (punches.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), punches.begin(), punches.end());
    // At equal timestamps, punches already queued stay ahead of those put back.
    std::stable_sort(queue_.begin(), queue_.end(), [](const TagPunch& left, const TagPunch& right) {
        return left.GetTimestamp() < right.GetTimestamp();
    });
}

std::size_t TagPunchQueue::Size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

}  // namespace TNA
}  // namespace Applications
}  // namespace Tarnweld
