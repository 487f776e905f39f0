/*
 * Takes and keeps named leases as rows of the states table, where the age of ts decides whether a
 * label is free. A winner of canProcess passes its label and the time noted before the attempt to
 * Leases::Hold, which starts a thread that renews the row through the same GetOrSetState. A failed
 * or late renewal cancels the context the holder works under. Releasing only stops the renewals:
 * the row stays, and the label is free again once leaseLapse has passed.
 */
#include "internal/plugins/settingsdb/pgsql/locks/locks.hpp"

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::settingsdb::pgsql::locks {

namespace journal = common::journal;
namespace pgdb = common::pgdb;
namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;
using SteadyClock = std::chrono::steady_clock;

// Returns the row as it was before any write, or nothing if there was none. needSet runs inside
// the transaction, with an existing row locked against other nodes.
Result<std::optional<types::State>> GetOrSetState(const Context& ctx, pgdb::Pool& pool, std::string_view name,
                                                  const std::optional<std::string>& data, const NeedSet& needSet) {
  auto tx = pool.Begin(ctx);
  if (!tx) return Fail(trace::Trace(tx.error()));
  // Both times come from the database, so differences between the nodes' clocks don't affect the
  // age.
  auto rows = pgpool::Struct<types::State>(*tx).Query(
      ctx, "select st.id, st.name, st.data, st.ts, now() as now_ts from states st where st.name = $1 for update",
      {name});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::optional<types::State> state;
  if (!rows->empty()) state = std::move(rows->front());
  if (needSet(state)) {
    auto r = state ? tx->Exec(ctx, "update states st set data = $1, ts = now() where st.name = $2", {data, name})
                   : tx->Exec(ctx, "insert into states (name, data, ts) values ($1, $2, now())", {name, data});
    if (!r) return Fail(trace::Trace(r.error()));
  }
  if (auto st = tx->Commit(ctx); !st) return Fail(trace::Trace(st.error()));
  return state;
}

bool canProcess(const Context& ctx, pgdb::Pool& pool, std::string_view label) {
  bool take = false;
  auto state = GetOrSetState(ctx, pool, label, std::nullopt, [&](const std::optional<types::State>& s) {
    // An age of exactly leaseLapse still counts as held.
    take = !s || std::chrono::nanoseconds(s->Now.UnixNano() - s->TS.UnixNano()) > leaseLapse;
    return take;
  });
  // take may already be true when the write or commit fails, so an error has to win over it.
  if (!state) {
    journal::Debug(fmt::format("lock '{}'. can_process db query failed: {}", label, state.error().Message()));
    return false;
  }
  return take;
}

Leases::Leases(PoolSource pool) : pool_(std::move(pool)) {}

Leases::~Leases() {
  std::list<lease> leases;
  {
    std::lock_guard lock(mu_);
    leases.swap(leases_);
  }
  // All are cancelled before the first join, so the threads wind down together.
  for (auto& l : leases) l.release();
  leases.clear();  // joins
}

std::pair<UnlockFunc, Context> Leases::Hold(const Context& ctx, std::string label,
                                            SteadyClock::time_point takenAt) {
  auto [lockCtx, release] = WithCancel(ctx);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock guard and so destroyed after it, when mu_ is free again.
  std::list<lease> finished;  // joined outside the lock
  std::lock_guard lock(mu_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), leases_, it);
    it = next;
  }
  leases_.push_back(lease{
      .release = release,
      .ended = ended,
      .refresh = std::jthread([this, lockCtx = lockCtx, release = release, label = std::move(label), takenAt, ended] {
        loopKeepAlive(lockCtx, release, label, takenAt);
        *ended = true;
      }),
  });
  return {release, lockCtx};
}

void Leases::loopKeepAlive(const Context& lockCtx, const CancelFunc& release, const std::string& label,
                           SteadyClock::time_point lastStart) {
  auto tick = lastStart;
  while (true) {
    // Ends the lock's context when the next refresh has not succeeded by its deadline, whether
    // the refresh is late, stuck, or this thread is slow to run.
    auto [refreshCtx, endRefresh] = WithDeadline(lockCtx, lastStart + refreshDeadline);
    Context::Registration watchdog = refreshCtx.OnDone(release);
    tick += refreshEvery;
    if (lockCtx.WaitUntil(tick)) break;
    // Noted before the query, so the next deadline never counts from later than the renewal began.
    const auto start = SteadyClock::now();
    Status st;
    if (const auto pool = pool_(); !pool) {
      st = Fail(trace::Error("the store has no pool"));
    } else if (auto r = GetOrSetState(refreshCtx, *pool, label, std::nullopt,
                                      [](const std::optional<types::State>&) { return true; });
               !r) {
      st = Fail(r.error());
    }
    if (!st) {
      if (!lockCtx.Done() && !Is(st.error(), ErrCanceled)) {
        journal::Debug(fmt::format("{}. loop_keep_alive db query failed: {}", label, st.error().Message()));
      }
      release();  // the lease is in doubt: the holder must stop
      break;
    }
    lastStart = start;
    // Must come before endRefresh: ending refreshCtx with the watchdog still registered would
    // release the lease.
    watchdog.Reset();
    endRefresh();
  }
}

}  // namespace vesk::plugins::settingsdb::pgsql::locks
