// A clock that moves only when told to, so that tests of expiry need no sleeping. Not part of
// the product.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "lapsekeep/clock.hpp"

namespace vesk::testsupport::manualclock {

using lapsekeep::Clock;
using lapsekeep::Duration;
using lapsekeep::Instant;

class ManualClock final : public Clock {
public:
  // Starts well after the zero instant, which stands for "none".
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(24 * 365))
      : now_(start.time_since_epoch().count()) {}

  Instant Now() const override { return Instant(Duration(now_.load())); }

  // Moves the clock forward by `d` and wakes every loop sleeping on it.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d.count();
    for (const auto& [id, wake] : watchers_) wake();
  }

  // How many loops watch the clock: a started expiry loop watches it until it ends.
  std::size_t Watchers() const {
    std::lock_guard lock(mu_);
    return watchers_.size();
  }

  Watch OnJump(std::function<void()> wake) const override {
    std::lock_guard lock(mu_);
    const uint64_t id = nextID_++;
    watchers_.emplace(id, std::move(wake));
    return Watch([this, id] {
      std::lock_guard lock(mu_);
      watchers_.erase(id);
    });
  }

private:
  // Read without mu_, so that a loop may read the clock while it holds the lock its wake takes.
  std::atomic<int64_t> now_;
  mutable std::mutex mu_;  // guards the watchers; held while they are called
  mutable uint64_t nextID_ = 0;
  mutable std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace vesk::testsupport::manualclock
