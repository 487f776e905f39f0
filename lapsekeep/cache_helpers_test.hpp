// Helpers shared by the cache's tests: a recorder of subscriber events that a test can wait on,
// and a wait for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lapsekeep/cache.hpp"

namespace vesk::lapsekeep::testing {

// Long enough never to be reached by a correct cache; a wait only ends early when it is met.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Polls `done` until it holds or kPatience passes; for states that other threads reach.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What subscribers were told, as "key" for insertions and "key:reason" for evictions.
class Recorder {
public:
  template <typename V>
  void Insertion(const std::shared_ptr<Item<V>>& item) {
    add(item->Key());
  }
  template <typename V>
  void Eviction(EvictionReason reason, const std::shared_ptr<Item<V>>& item) {
    add(item->Key() + ":" + std::to_string(static_cast<int>(reason)));
  }

  // Records the cache's evictions, or its insertions, until the returned Unsubscribe is called.
  template <typename V>
  Unsubscribe Evictions(Cache<V>& cache) {
    return cache.OnEviction(
        [this](const Context&, EvictionReason reason, const std::shared_ptr<Item<V>>& item) {
          Eviction(reason, item);
        });
  }
  template <typename V>
  Unsubscribe Insertions(Cache<V>& cache) {
    return cache.OnInsertion(
        [this](const Context&, const std::shared_ptr<Item<V>>& item) { Insertion(item); });
  }

  // Waits until at least `n` events arrived; returns them all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

private:
  void add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace vesk::lapsekeep::testing
