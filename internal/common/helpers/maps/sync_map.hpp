// SyncMap: a hash map behind one read-write lock, shared by the tasks of one owner through a
// pointer. Each operation holds the lock for its whole run; only GetOrSetFunc and Pop combine a
// test and a change. The lock guards the table, not the objects that values point to.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/helpers/maps/maps.hpp"

namespace vesk::common::helpers::maps {

template <typename K, typename V>
class SyncMap {
public:
  using Table = std::unordered_map<K, V>;

  SyncMap() : map_(std::make_shared<Table>()) {}
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // The value under `key`; V's empty value (a null pointer, no function) when absent.
  V Get(const K& key) const {
    std::shared_lock lock(mx_);
    const auto it = map_->find(key);
    return it == map_->end() ? V{} : it->second;
  }

  std::pair<V, bool> GetExist(const K& key) const {
    std::shared_lock lock(mx_);
    const auto it = map_->find(key);
    if (it == map_->end()) return {V{}, false};
    return {it->second, true};
  }

  // The stored value when the key is present, even an empty one; `def` only when absent.
  V GetDefault(const K& key, V def) const {
    std::shared_lock lock(mx_);
    const auto it = map_->find(key);
    return it == map_->end() ? std::move(def) : it->second;
  }

  bool Exist(const K& key) const {
    std::shared_lock lock(mx_);
    return map_->contains(key);
  }

  size_t Len() const {
    std::shared_lock lock(mx_);
    return map_->size();
  }

  std::vector<K> Keys() const {
    std::shared_lock lock(mx_);
    return maps::Keys(*map_);
  }

  std::vector<V> Values() const {
    std::shared_lock lock(mx_);
    return maps::Values(*map_);
  }

  std::vector<MapItem<K, V>> Items() const {
    std::shared_lock lock(mx_);
    return maps::Items(*map_);
  }

  // The live table, not a copy: using it is outside the lock, so it serves only a caller that
  // knows nobody writes the map meanwhile. After Reset it is no longer the map's table.
  std::shared_ptr<Table> GetMap() const {
    std::shared_lock lock(mx_);
    return map_;
  }

  SyncMap& Set(const K& key, V value) {
    std::unique_lock lock(mx_);
    (*map_)[key] = std::move(value);
    return *this;
  }

  SyncMap& Delete(const K& key) {
    std::unique_lock lock(mx_);
    map_->erase(key);
    return *this;
  }

  // Removes the entry and returns its value in one step; of two tasks popping the same key,
  // exactly one gets the value with true.
  std::pair<V, bool> Pop(const K& key) {
    std::unique_lock lock(mx_);
    auto node = map_->extract(key);
    if (node.empty()) return {V{}, false};
    return {std::move(node.mapped()), true};
  }

  // The value under `key`; when absent, `fn()` is called with the write lock held and its
  // result stored and returned, so it runs at most once per key while the key stays. `fn` must
  // not use this map. An exception from `fn` passes through and stores nothing.
  template <typename F>
  V GetOrSetFunc(const K& key, F&& fn) {
    std::unique_lock lock(mx_);
    if (const auto it = map_->find(key); it != map_->end()) return it->second;
    V value = std::forward<F>(fn)();
    map_->emplace(key, value);
    return value;
  }

  // Stores every entry of `m`, one lock per entry: another task may see the update half done.
  template <typename M>
  SyncMap& Update(const M& m) {
    for (const auto& [k, v] : m) Set(k, v);
    return *this;
  }

  // Puts a new empty table in place; lists and tables handed out earlier keep the old entries.
  SyncMap& Reset() {
    auto fresh = std::make_shared<Table>();
    std::unique_lock lock(mx_);
    map_.swap(fresh);
    return *this;
  }

  // A new map with the same entries (values copied as they are: pointers stay shared).
  std::shared_ptr<SyncMap> Copy() const {
    auto out = std::make_shared<SyncMap>();
    std::shared_lock lock(mx_);
    *out->map_ = *map_;
    return out;
  }

private:
  mutable std::shared_mutex mx_;
  std::shared_ptr<Table> map_;
};

template <typename K, typename V>
std::shared_ptr<SyncMap<K, V>> NewSyncMap() {
  return std::make_shared<SyncMap<K, V>>();
}

}  // namespace vesk::common::helpers::maps
