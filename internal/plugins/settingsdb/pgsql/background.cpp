// The tasks an open store runs: the node keep-alive and the hourly purge of expired sessions.
// Both wait on the store's clock, so tests move time by hand, and end with Open's context or
// Close, whichever comes first.
#include <condition_variable>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/pgsql/sleep.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace journal = common::journal;
namespace trace = common::trace;
using common::timeutil::Time;

bool sleepFor(const lapsekeep::Clock& clock, lapsekeep::Duration d, const Context& ctx) {
  // Shared with the wake-ups, which may still run after this function has returned.
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    void Wake() {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  };
  const auto waker = std::make_shared<Waker>();
  const lapsekeep::Clock::Watch onJump = clock.OnJump([waker] { waker->Wake(); });
  const Context::Registration onDone = ctx.OnDone([waker] { waker->Wake(); });
  const lapsekeep::Instant until = clock.Now() + d;
  std::unique_lock lock(waker->mu);
  while (!ctx.Done()) {
    const lapsekeep::Duration left = until - clock.Now();
    if (left <= lapsekeep::Duration::zero()) return true;
    waker->cv.wait_for(lock, left);
  }
  return false;
}

Time pgsqlSettingsDb::wallNow() const { return wall_ ? wall_() : Time::Now(); }

void pgsqlSettingsDb::startBackground(const Context& ctx) {
  std::string nodeId;
  {
    std::lock_guard lock(paramsMu_);
    nodeId = nodeId_;
  }
  std::vector<std::jthread> previous;
  {
    std::lock_guard lock(backgroundMu_);
    if (stopTasks_) stopTasks_();
    previous.swap(tasks_);
    auto [tasksCtx, stop] = WithCancel(ctx);
    stopTasks_ = std::move(stop);
    tasks_.emplace_back([this, tasksCtx = tasksCtx, nodeId] { keepAliveLoop(tasksCtx, nodeId); });
    tasks_.emplace_back([this, tasksCtx = tasksCtx] { sessionPurgeLoop(tasksCtx); });
  }
  previous.clear();  // joins the tasks of an earlier Open
}

void pgsqlSettingsDb::stopBackground() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(backgroundMu_);
    if (stopTasks_) std::exchange(stopTasks_, nullptr)();
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void pgsqlSettingsDb::keepAliveLoop(const Context& ctx, const std::string& nodeId) {
  do {
    setLastSeen(ctx, nodeId);
  } while (sleepFor(*clock_, keepAliveInterval, ctx));
}

void pgsqlSettingsDb::setLastSeen(const Context& ctx, const std::string& nodeId) {
  const Status st = SetInt(ctx, fmt::format("node|lastSeen|{}", nodeId), wallNow().Unix());
  if (!st && !Is(st.error(), ErrCanceled)) journal::Debug(st.error());
}

void pgsqlSettingsDb::sessionPurgeLoop(const Context& ctx) {
  while (sleepFor(*clock_, sessionPurgeInterval, ctx)) {
    if (auto st = DropExpiredAuthSessions(ctx); !st) journal::Debug(st.error());
  }
}

Status pgsqlSettingsDb::DropExpiredAuthSessions(const Context& ctx) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  auto r = pool->Exec(ctx, "delete from auth_sessions where expires_in < $1",
                      {wallNow().FormatRFC3339Nano()});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::pgsql
