// One cache entry: its key, value and time to live, read through accessors that stay valid after
// the entry has left its cache; and the options applied to each new entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lapsekeep/clock.hpp"

namespace vesk::lapsekeep {

// TTL arguments of Set (and of a per-call WithTTL): any other negative value never expires too.
inline constexpr Duration UseCacheTTL{0};   // the cache's default TTL
inline constexpr Duration NeverExpire{-1};  // the entry never expires
inline constexpr Duration KeepItemTTL{-2};  // an existing entry keeps its TTL and expiry instant

template <typename V>
class Cache;
template <typename V>
class Item;
template <typename T>
class expirationQueue;
template <typename T>
class lruList;
template <typename T>
class entryIndex;

// The cost of an entry, counted against the cache's maximum cost. It may read the entry through
// its accessors; it runs with the cache's store lock held, so it must not call the cache.
template <typename V>
using CostFunc = std::function<uint64_t(const Item<V>& item)>;

// Applied to every new entry before it is first touched (see WithItemOptions).
template <typename V>
using ItemOption = std::function<void(Item<V>& item)>;

template <typename V>
ItemOption<V> WithVersion(bool enable);
template <typename V>
ItemOption<V> WithCostFunc(CostFunc<V> fn);

template <typename V>
class Item {
  struct passKey {};

public:
  Item(passKey, std::string_view key, V value, Duration ttl, std::shared_ptr<const Clock> clock)
      : key_(key), value_(std::move(value)), ttl_(ttl), clock_(std::move(clock)) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Every accessor is thread-safe; the key never changes.
  const std::string& Key() const { return key_; }
  // A copy, since a later Set of the key updates this entry in place.
  V Value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Positive: the entry expires that long after its last touch; otherwise it never expires.
  Duration TTL() const {
    std::lock_guard lock(mu_);
    return ttl_;
  }
  // The zero instant when the entry does not expire.
  Instant ExpiresAt() const {
    std::lock_guard lock(mu_);
    return expiresAt_;
  }
  // Still live at the very instant of ExpiresAt, expired once the clock is past it.
  bool IsExpired() const {
    std::lock_guard lock(mu_);
    return isExpiredUnsafe();
  }
  // -1 unless versioning is on (WithVersion); then the number of updates since creation.
  int64_t Version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

private:
  friend class Cache<V>;
  friend class expirationQueue<Item<V>>;
  friend class lruList<Item<V>>;
  friend class entryIndex<Item<V>>;
  friend ItemOption<V> WithVersion<V>(bool);
  friend ItemOption<V> WithCostFunc<V>(CostFunc<V>);

  template <typename... Args>
  static std::shared_ptr<Item> create(Args&&... args) {
    return std::make_shared<Item>(passKey{}, std::forward<Args>(args)...);
  }

  // An entry has an expiry instant exactly when its TTL is positive, so a hit reads only that.
  bool isExpiredAt(Instant now) const { return expiresAt_ != Instant{} && expiresAt_ < now; }
  // The clock is read only for entries that can expire.
  bool isExpiredUnsafe() const { return ttl_ > Duration::zero() && expiresAt_ < clock_->Now(); }
  // `now`, here and below: the calling operation's one reading of the clock.
  void touchUnsafe(Instant now) {
    if (ttl_ > Duration::zero()) expiresAt_ = now + ttl_;
  }
  void touch(Instant now) {
    std::lock_guard lock(mu_);
    touchUnsafe(now);
  }
  void update(V value, Duration ttl, Instant now) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    if (version_ >= 0) ++version_;
    if (ttl == KeepItemTTL) return;
    ttl_ = ttl;
    expiresAt_ = ttl_ > Duration::zero() ? now + ttl_ : Instant{};
  }
  uint64_t calculateCost() const { return calculateCost_ ? calculateCost_(*this) : 0; }

  // What a hit reads and writes comes first, so that it shares the entry's first cache lines.
  // The mutex guards the fields from expiresAt_ to version_ but lastUse_: held whenever they change or are read
  // from outside the cache (the cache itself writes them only with its store lock held for
  // writing too, so it reads them under that lock held either way). A plain mutex: it is only
  // ever held to copy a field, where a read-write lock would cost more than it saves.
  Instant expiresAt_{};
  // When the entry was last used, in caches that keep their recency order as stamps; written
  // under the store lock held for reading too.
  std::atomic<uint64_t> lastUse_{0};
  // Compared by every lookup that reaches the entry.
  const std::string key_;
  V value_;
  Duration ttl_;
  int64_t version_ = -1;
  mutable std::mutex mu_;

  // Guarded by the cache's store lock alone.
  std::ptrdiff_t queueIndex_ = -1;  // position in the expiry queue; -1 once out of the cache
  Item* lruPrev_ = nullptr;         // links of the recency order
  Item* lruNext_ = nullptr;
  CostFunc<V> calculateCost_;
  uint64_t cost_ = 0;

  std::shared_ptr<const Clock> clock_;
};

// Counts updates in the entry's Version, from 0, instead of leaving it at -1.
template <typename V>
ItemOption<V> WithVersion(bool enable) {
  return [enable](Item<V>& item) { item.version_ = enable ? 0 : -1; };
}

// Gives the entry a cost other than 0.
template <typename V>
ItemOption<V> WithCostFunc(CostFunc<V> fn) {
  return [fn = std::move(fn)](Item<V>& item) { item.calculateCost_ = fn; };
}

}  // namespace vesk::lapsekeep
