// The counters of a cache and the reasons an entry leaves it.
#pragma once

#include <cstdint>

namespace vesk::lapsekeep {

// Counts since the cache was made; never reset.
struct Metrics {
  uint64_t Insertions = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Evictions = 0;

  bool operator==(const Metrics&) const = default;
};

enum EvictionReason : int {
  EvictedByDelete = 1,    // Delete, DeleteAll, GetAndDelete
  EvictedAtCapacity = 2,  // a new key arrived at capacity: the least recently used entry left
  EvictedOnExpiry = 3,    // removed by DeleteExpired, which the expiry loop runs
  EvictedOverCost = 4,    // least recently used entries left until the cost total fit again
};

}  // namespace vesk::lapsekeep
