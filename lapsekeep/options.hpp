// Settings of a cache, fixed when it is made, and the per-call options of its lookups: each option
// changes one field of an all-zero record, and a zero field switches its feature off.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "lapsekeep/clock.hpp"
#include "lapsekeep/item.hpp"

namespace vesk::lapsekeep {

// Asked for a key that a lookup missed; returns an entry or null. The cache does not store what
// it returns, and calls it with none of its locks held.
template <typename V>
using Loader = std::function<std::shared_ptr<Item<V>>(Cache<V>& cache, std::string_view key)>;

// The fields that do not depend on the value type.
struct optionsBase {
  uint64_t capacity = 0;  // most entries held; 0 = no limit
  uint64_t maxCost = 0;   // highest cost total; 0 = no limit and no cost accounting
  Duration ttl{0};        // the default TTL; 0 = none
  bool disableTouchOnHit = false;
  std::shared_ptr<const Clock> clock;  // null = the steady clock
};

template <typename V>
struct options : optionsBase {
  Loader<V> loader;                     // empty = none
  std::vector<ItemOption<V>> itemOpts;  // applied to every new entry
};

// An option for a cache of value type V; a CommonOption fits a cache of any value type.
template <typename V>
using Option = std::function<void(options<V>&)>;
using CommonOption = std::function<void(optionsBase&)>;

template <typename V>
void applyOptions(options<V>& record, std::initializer_list<Option<V>> opts) {
  for (const auto& opt : opts) opt(record);
}

inline CommonOption WithTTL(Duration ttl) {
  return [ttl](optionsBase& o) { o.ttl = ttl; };
}
inline CommonOption WithDisableTouchOnHit() {
  return [](optionsBase& o) { o.disableTouchOnHit = true; };
}
inline CommonOption WithCapacity(uint64_t capacity) {
  return [capacity](optionsBase& o) { o.capacity = capacity; };
}
inline CommonOption WithMaxCost(uint64_t maxCost) {
  return [maxCost](optionsBase& o) { o.maxCost = maxCost; };
}
inline CommonOption WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](optionsBase& o) { o.clock = clock; };
}
template <typename V>
Option<V> WithLoader(Loader<V> loader) {
  return [loader = std::move(loader)](options<V>& o) { o.loader = loader; };
}
template <typename V>
Option<V> WithItemOptions(std::vector<ItemOption<V>> itemOpts) {
  return [itemOpts = std::move(itemOpts)](options<V>& o) { o.itemOpts = itemOpts; };
}

}  // namespace vesk::lapsekeep
