// The expiry queue of a cache: a binary min-heap of its entries by the instant each is placed at
// (its expiry instant when placed or re-placed; the cache may leave an entry placed earlier than
// an expiry that moved later), where an entry that never expires comes after every one that does.
// Each entry knows its position, so that a changed or removed entry is re-placed in logarithmic
// time. Guarded by the cache's store lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "lapsekeep/clock.hpp"

namespace vesk::lapsekeep {

// T has the fields `Instant expiresAt_` (zero: never expires) and `std::ptrdiff_t queueIndex_`.
template <typename T>
class expirationQueue {
public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  T* head() const { return heap_.front().entry; }
  T* at(std::size_t i) const { return heap_[i].entry; }

  // The earliest instant an entry is placed at, or the zero instant when nothing in the queue
  // expires.
  Instant headInstant() const { return heap_.empty() ? Instant{} : heap_.front().at; }

  // Whether the entry at `i` is placed at an instant before `now`; false past the end. The
  // entries placed before `now` form the top of the heap.
  bool dueAt(std::size_t i, Instant now) const {
    return i < heap_.size() && heap_[i].at != Instant{} && heap_[i].at < now;
  }

  // Whether the entry at `i` is placed no later than its expiry instant: an entry may stay placed
  // early (its expiry moved later since), never late, so that nothing expires unseen.
  bool placedNoLater(std::size_t i) const {
    const Instant placed = heap_[i].at;
    const Instant expires = heap_[i].entry->expiresAt_;
    if (expires == Instant{}) return true;
    return placed != Instant{} && !(expires < placed);
  }

  void push(T* entry) {
    entry->queueIndex_ = static_cast<std::ptrdiff_t>(heap_.size());
    heap_.push_back({entry->expiresAt_, entry});
    siftUp(heap_.size() - 1);
  }

  // Re-places the entry at `i` after its expiry instant changed.
  void fix(std::size_t i) {
    heap_[i].at = heap_[i].entry->expiresAt_;
    if (!siftDown(i, heap_.size())) siftUp(i);
  }

  void remove(std::size_t i) {
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      swap(i, last);
      if (!siftDown(i, last)) siftUp(i);
    }
    heap_.back().entry->queueIndex_ = -1;
    heap_.pop_back();
  }

  // Marks every entry as out of the queue and empties it.
  void clear() {
    for (const slot& s : heap_) s.entry->queueIndex_ = -1;
    heap_.clear();
  }

private:
  // The instant is kept beside the entry so that ordering reads only the array.
  struct slot {
    Instant at;
    T* entry;
  };

  bool less(std::size_t i, std::size_t j) const {
    const Instant a = heap_[i].at;
    const Instant b = heap_[j].at;
    if (a == Instant{}) return false;
    if (b == Instant{}) return true;
    return a < b;
  }

  void swap(std::size_t i, std::size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i].entry->queueIndex_ = static_cast<std::ptrdiff_t>(i);
    heap_[j].entry->queueIndex_ = static_cast<std::ptrdiff_t>(j);
  }

  void siftUp(std::size_t c) {
    while (c > 0) {
      const std::size_t parent = (c - 1) / 2;
      if (!less(c, parent)) break;
      swap(c, parent);
      c = parent;
    }
  }

  // Whether the entry moved down.
  bool siftDown(std::size_t p, std::size_t n) {
    const std::size_t start = p;
    for (;;) {
      std::size_t child = 2 * p + 1;
      if (child >= n) break;
      if (child + 1 < n && less(child + 1, child)) ++child;
      if (!less(child, p)) break;
      swap(p, child);
      p = child;
    }
    return p > start;
  }

  std::vector<slot> heap_;
};

}  // namespace vesk::lapsekeep
