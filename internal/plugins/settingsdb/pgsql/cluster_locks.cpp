// Cluster locks of the store: a ping, then attempts on the store's current pool; a lease taken
// is kept by the store's Leases until it is released or in doubt.
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace journal = common::journal;
namespace trace = common::trace;
using SteadyClock = std::chrono::steady_clock;

std::tuple<UnlockFunc, Context, bool> pgsqlSettingsDb::DistributedLock(const Context& ctx, std::string_view label) {
  auto pool = conn_.Get(ctx);
  if (!pool) {
    journal::Debug(trace::Trace(pool.error()));
    return {UnlockFunc(), NotHeldContext(), false};
  }
  const auto takenAt = SteadyClock::now();
  if (!locks::canProcess(ctx, **pool, label)) return {UnlockFunc(), NotHeldContext(), false};
  auto [unlock, lockCtx] = leases_->Hold(ctx, std::string(label), takenAt);
  return {std::move(unlock), std::move(lockCtx), true};
}

std::pair<UnlockFunc, Context> pgsqlSettingsDb::WaitDistributedLock(const Context& ctx, std::string_view label) {
  if (auto pool = conn_.Get(ctx); !pool) {
    journal::Debug(trace::Trace(pool.error()));
    return {UnlockFunc(), NotHeldContext()};
  }
  auto tick = SteadyClock::now();
  while (true) {
    tick += locks::refreshEvery;
    if (ctx.WaitUntil(tick)) return {UnlockFunc(), NotHeldContext()};
    // The current pool: a reconnect by another operation may have replaced the one pinged above.
    const auto pool = conn_.Current();
    if (!pool) continue;
    const auto takenAt = SteadyClock::now();
    if (locks::canProcess(ctx, *pool, label)) return leases_->Hold(ctx, std::string(label), takenAt);
  }
}

}  // namespace vesk::plugins::settingsdb::pgsql
