// The wait of the store's background loops, on the store's clock so that tests move time by hand.
#pragma once

#include "internal/common/context/context.hpp"
#include "lapsekeep/clock.hpp"

namespace vesk::plugins::settingsdb::pgsql {

// Waits until `d` has passed on `clock`; false when `ctx` ended first. A clock moved by hand
// wakes the wait at once.
bool sleepFor(const lapsekeep::Clock& clock, lapsekeep::Duration d, const Context& ctx);

}  // namespace vesk::plugins::settingsdb::pgsql
