// The steady clock that caches use unless a test injects its own.
#include "lapsekeep/clock.hpp"

namespace vesk::lapsekeep {
namespace {

class steadyClock final : public Clock {
public:
  Instant Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const std::shared_ptr<const Clock>& SteadyClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<steadyClock>();
  return clock;
}

}  // namespace vesk::lapsekeep
