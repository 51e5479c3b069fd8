#pragma once

#include <cstdint>
#include <memory>

#include "tarnweld/serializer/Json.h"

namespace Tarnweld {

// Base of every object kept in a Cache: a lifetime (validity) and the seconds
// accumulated since the item was last refreshed (elapsed). The cache changes
// both under its lock; an item outside a cache belongs to one thread.
class ICacheItem : public std::enable_shared_from_this<ICacheItem> {
public:
    static constexpr unsigned kDefaultValidity = 30;

    explicit ICacheItem(unsigned validity) : validity_(validity) {}
    // Copies elapsed and validity, not the link to an owning shared pointer.
    ICacheItem(const ICacheItem& other)
        : std::enable_shared_from_this<ICacheItem>(), elapsed_(other.elapsed_), validity_(other.validity_)
    {
    }
    virtual ~ICacheItem() = default;

    // Merge another item into this one; nothing in the base.
    virtual ICacheItem& operator|=(const ICacheItem& other);
    // Assign from another item; nothing in the base.
    virtual ICacheItem& operator=(const ICacheItem& other);
    virtual void SetValidity(unsigned validity);
    virtual unsigned GetValidity() const;
    virtual Serializer::Json SerializeCacheItem();
    // An independent copy of the whole item, cache fields included, so that a
    // reader can use it while the cached original keeps changing.
    virtual std::shared_ptr<ICacheItem> Clone() const;

    void Unvalidate();
    void UpdateTime(unsigned seconds);
    void ResetTime() { elapsed_ = 0; }
    bool IsTimeValid() const { return validity_ >= elapsed_; }

    std::uint32_t GetElapsedTime() const { return elapsed_; }
    std::uint32_t GetValidityTime() const { return validity_; }
    void SetValidityTime(std::uint32_t validity) { validity_ = validity; }

protected:
    void CopyCacheFields(const ICacheItem& other)
    {
        elapsed_ = other.elapsed_;
        validity_ = other.validity_;
    }

private:
    std::uint32_t elapsed_ = 0;
    std::uint32_t validity_;
};

}  // namespace Tarnweld
