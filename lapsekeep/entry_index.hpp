// The cache's entries by key: an open-addressing table of (hash, entry) slots probed linearly, so
// that a lookup reads the slot array and the entry, in place of a node-based map's bucket, the
// node before the bucket's first and the node itself. Guarded by the cache's store lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::lapsekeep {

// T has the field `const std::string key_`, which never changes while T is held here.
template <typename T>
class entryIndex {
public:
  static constexpr std::size_t kShortKey = 20;
  // A slot: `second` is the entry, null when the slot is free.
  struct slot {
    std::size_t hash = 0;
    // A copy of a short key, so that a lookup compares it without reading the entry's key.
    std::uint32_t len = 0;
    char shortKey[kShortKey] = {};
    std::shared_ptr<T> second;
  };
  // A held entry's slot, or end(); valid until the next emplace, erase or clear.
  using iterator = slot*;

  iterator end() const { return nullptr; }
  std::size_t size() const { return count_; }

  iterator find(std::string_view key) const {
    if (count_ == 0) return end();
    const std::size_t h = hashOf(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.second) return end();
      if (s.hash != h || s.len != key.size()) continue;
      if (key.size() <= kShortKey ? std::string_view(s.shortKey, key.size()) == key : s.second->key_ == key) return &s;
    }
  }

  // Holds `item` under `key` (its own key_), which must not be held yet.
  void emplace(std::string_view key, std::shared_ptr<T> item) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(hashOf(key), std::move(item));
    ++count_;
  }

  // Frees the slot; the slots after it in its run move back so that no probe stops short.
  void erase(iterator it) {
    std::size_t i = static_cast<std::size_t>(it - slots_.data());
    slots_[i].second.reset();
    --count_;
    for (std::size_t j = (i + 1) & mask_; slots_[j].second; j = (j + 1) & mask_) {
      const std::size_t home = slots_[j].hash & mask_;
      // The entry at j may fill the hole at i unless its home lies cyclically within (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      slots_[j].second.reset();
      i = j;
    }
  }

  // Calls fn(entry) for every held entry, in no fixed order.
  template <typename F>
  void forEach(F&& fn) const {
    for (const slot& s : slots_) {
      if (s.second) fn(s.second);
    }
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    count_ = 0;
  }

private:
  static constexpr std::size_t kMinSlots = 16;

  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void place(std::size_t h, std::shared_ptr<T> item) {
    slot& s = slots_[freeSlot(h)];
    s.hash = h;
    s.len = static_cast<std::uint32_t>(item->key_.size());
    if (s.len <= kShortKey) item->key_.copy(s.shortKey, s.len);
    s.second = std::move(item);
  }

  std::size_t freeSlot(std::size_t h) const {
    std::size_t i = h & mask_;
    while (slots_[i].second) i = (i + 1) & mask_;
    return i;
  }

  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(old.empty() ? kMinSlots : old.size() * 2);
    mask_ = slots_.size() - 1;
    for (slot& s : old) {
      if (s.second) slots_[freeSlot(s.hash)] = std::move(s);
    }
  }

  // mutable: find hands out a slot through which the cache changes the entry it holds.
  mutable std::vector<slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vesk::lapsekeep
