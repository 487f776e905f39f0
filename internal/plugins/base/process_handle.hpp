// A process-wide handle to a shared object (the registry, the active settings store) that any
// thread may read while another replaces it.
#pragma once

#include <memory>
#include <mutex>

namespace vesk::plugins::base {

// Holds a std::shared_ptr<T> in a slot of its own per Tag. Get returns the object held at the
// moment of the call (null when none); Set replaces it for every later Get. Both are atomic with
// respect to each other. (A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases
// that one's internal lock in load() with relaxed ordering, which is a data race by the rules.)
// The slot is never destroyed, so background threads still running while the process exits
// never read freed memory.
template <typename T, typename Tag>
class ProcessHandle {
public:
  std::shared_ptr<T> Get() const {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.object;
  }
  void Set(std::shared_ptr<T> object) const {
    Slot& s = slot();
    std::unique_lock lock(s.mu);
    s.object.swap(object);
    lock.unlock();
    // The object held before is released here, outside the lock.
  }

private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<T> object;
  };
  static Slot& slot() {
    static auto* const s = std::make_unique<Slot>().release();
    return *s;
  }
};

}  // namespace vesk::plugins::base
