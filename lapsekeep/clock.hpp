// The time source of a cache: instants of a clock that never runs backwards, and the way a sleeping
// expiry loop learns that a clock moved by hand (tests inject such a clock; production uses the
// steady clock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace vesk::lapsekeep {

// Durations are signed nanosecond counts; instants are steady-clock readings. The zero instant,
// Instant{}, means "none": no clock in use here ever reads it.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
  // Holds a registration made by OnJump; dropping it unregisters, and once that has returned the
  // callback is not running and is not called again.
  class Watch {
  public:
    Watch() = default;
    explicit Watch(std::function<void()> release) : release_(std::move(release)) {}
    Watch(Watch&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    Watch& operator=(Watch&& other) noexcept {
      if (this != &other) {
        reset();
        release_ = std::exchange(other.release_, nullptr);
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

  private:
    void reset() {
      if (release_) std::exchange(release_, nullptr)();
    }
    std::function<void()> release_;
  };

  virtual ~Clock() = default;

  // The current instant; never earlier than a reading before it. Thread-safe.
  virtual Instant Now() const = 0;

  // Calls `wake` whenever the clock moves other than with real time, so that a loop sleeping for a
  // real-time span re-reads the clock. `wake` may take a lock of the caller's but must not block
  // otherwise. A clock that only follows real time never calls it.
  virtual Watch OnJump(std::function<void()> wake) const {
    (void)wake;
    return {};
  }
};

// The process's steady clock, shared by every cache that is given no clock of its own.
const std::shared_ptr<const Clock>& SteadyClock();

}  // namespace vesk::lapsekeep
