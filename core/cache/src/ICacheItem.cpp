#include "tarnweld/core/ICacheItem.h"

#include <limits>

namespace Tarnweld {

ICacheItem& ICacheItem::operator|=(const ICacheItem&)
{
    return *this;
}

ICacheItem& ICacheItem::operator=(const ICacheItem&)
{
    return *this;
}

void ICacheItem::SetValidity(unsigned) {}

unsigned ICacheItem::GetValidity() const
{
    return kDefaultValidity;
}

Serializer::Json ICacheItem::SerializeCacheItem()
{
    Serializer::Json json;
    json.Deserialize("{\"array\":[\"default item\"]}");
    return json;
}

std::shared_ptr<ICacheItem> ICacheItem::Clone() const
{
    auto copy = std::make_shared<ICacheItem>(*this);
    return copy;
}

// validity + 1 must not wrap to 0 for the largest lifetime, or the item
// would stay valid; such an item gives up one second of its lifetime instead.
void ICacheItem::Unvalidate()
{
    if (validity_ == std::numeric_limits<std::uint32_t>::max()) {
        validity_ -= 1;
    }
    elapsed_ = validity_ + 1;
}

// Saturates: wrapping past 2^32 would make an expired item valid again.

void ICacheItem::UpdateTime(unsigned seconds)
{
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - elapsed_;
    elapsed_ = seconds > room ? std::numeric_limits<std::uint32_t>::max() : elapsed_ + seconds;
}

}  // namespace Tarnweld
