// A process-wide handle to a shared object (the registry, the active settings store) that any
// thread may read while another replaces it.
#pragma once

#include <atomic>
#include <memory>

namespace vesk::plugins::base {

// Holds a std::shared_ptr<T> in a slot of its own per Tag. Get returns the object held at the
// moment of the call (null when none); Set replaces it for every later Get. Both are atomic.
// The slot is never destroyed, so background threads still running while the process exits
// never read freed memory.
template <typename T, typename Tag>
class ProcessHandle {
public:
  std::shared_ptr<T> Get() const { return Slot().load(); }
  void Set(std::shared_ptr<T> object) const { Slot().store(std::move(object)); }

private:
  static std::atomic<std::shared_ptr<T>>& Slot() {
    static auto* const slot = std::make_unique<std::atomic<std::shared_ptr<T>>>().release();
    return *slot;
  }
};

}  // namespace vesk::plugins::base
