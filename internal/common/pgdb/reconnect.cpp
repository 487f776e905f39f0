/*
 * Keeps one shared pool usable across server outages. Get pings the current pool and, when that
 * fails, goes through reconnect; Run sits on top and skips the ping while the last answer is
 * recent. The pool pointer changes only in swap, which also forgets the last answer. Where both
 * locks are needed, reconnectMu_ is taken first and poolMu_ inside it, just long enough to copy or
 * exchange the pointer.
 */
#include "internal/common/pgdb/reconnect.hpp"

#include <utility>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

const Error ErrReconnectWait = NewError("previous reconnect attempt failed. waiting reconnect timeout");
const Error ErrNotOpen = NewError("database is not open");

Result<std::shared_ptr<Pool>> NewSharedPool(PoolConfig cfg) {
  auto pool = Pool::New(std::move(cfg));
  if (!pool) return Fail(trace::Trace(pool.error()));
  return std::make_shared<Pool>(std::move(*pool));
}

ReconnectingPool::ReconnectingPool(Options opts) : opts_(std::move(opts)) {}

ReconnectingPool::~ReconnectingPool() {
  if (auto pool = swap(nullptr)) pool->Close();
}

std::shared_ptr<Pool> ReconnectingPool::Current() const {
  std::lock_guard lock(poolMu_);
  return pool_;
}

std::shared_ptr<Pool> ReconnectingPool::swap(std::shared_ptr<Pool> pool) {
  std::lock_guard lock(poolMu_);
  // An answer from the old pool says nothing about the new one, so Run has to ping again after a
  // swap.
  answeredAt_.store(0, std::memory_order_relaxed);
  return std::exchange(pool_, std::move(pool));
}

int64_t ReconnectingPool::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

void ReconnectingPool::markAnswered() { answeredAt_.store(nowNanos(), std::memory_order_relaxed); }

bool ReconnectingPool::answeredRecently() const {
  const int64_t at = answeredAt_.load(std::memory_order_relaxed);
  // The comparison is strict: an answer at 5.0 s is trusted at 5.9 s but no longer at 6.0 s.
  return at != 0 && nowNanos() - at < std::chrono::nanoseconds(kTrustRecent).count();
}

std::chrono::steady_clock::time_point ReconnectingPool::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

bool ReconnectingPool::BadConnection() const {
  std::lock_guard lock(reconnectMu_);
  return badConnection_;
}

Status ReconnectingPool::Open(const Context& ctx, PoolConfig cfg) {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Pool> previous;
  Error made;
  {
    std::lock_guard lock(reconnectMu_);
    auto created = NewSharedPool(cfg);
    if (created) pool = std::move(*created);
    else made = created.error();
    // Stored even when no pool could be made, so that a later Get can try again from it.
    // NewSharedPool got a copy above, which leaves `cfg` intact to move here.
    cfg_ = std::move(cfg);
    badConnection_ = false;
    previous = swap(pool);
  }
  // Closed after the lock is released, so other callers needn't wait for it.
  if (previous) previous->Close();
  if (made) return Fail(trace::Trace(made));
  if (opts_.onNewPool) {
    if (auto st = opts_.onNewPool(ctx, *pool); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

void ReconnectingPool::Close() {
  if (auto pool = Current()) pool->Close();
}

void ReconnectingPool::Reset() {
  std::shared_ptr<Pool> previous;
  {
    std::lock_guard lock(reconnectMu_);
    cfg_.reset();
    badConnection_ = false;
    previous = swap(nullptr);
  }
  if (previous) previous->Close();
}

Result<std::shared_ptr<Pool>> ReconnectingPool::Get(const Context& ctx) {
  std::shared_ptr<Pool> pool = Current();
  if (!pool) {
    std::lock_guard lock(reconnectMu_);
    // Another caller may have made the pool while this one waited for the lock; without a second
    // look, its pool would be replaced unclosed.
    pool = Current();
    if (!pool) {
      if (!cfg_) return Fail(trace::Trace(opts_.notOpen ? opts_.notOpen : ErrNotOpen));
      auto created = NewSharedPool(*cfg_);
      if (!created) return Fail(trace::Trace(created.error()));
      pool = std::move(*created);
      swap(pool);
    }
  }
  const Status first = pool->Ping(ctx);
  if (first) {
    markAnswered();
    return pool;
  }
  // The caller gave up, or the dial timed out: a new pool would fare no better.
  if (Is(first.error(), ErrCanceled) || Is(first.error(), ErrDeadlineExceeded)) {
    return Fail(trace::Trace(first.error()));
  }

  std::lock_guard lock(reconnectMu_);
  // After a failure at 100 s, a call at 104 s is refused and one at 105 s tries again.
  if (badConnection_ && now() - badConnectionLastTime_ < kReconnectAfter) {
    return Fail(trace::Trace(ErrReconnectWait));
  }
  // reconnectMu_ stays held throughout, and it isn't recursive: reconfigure and onNewPool must not
  // call Open, Reset or BadConnection on this handle.
  auto mended = reconnect(ctx);
  badConnection_ = !mended;
  if (!mended) {
    // Read after the attempt, so a slow failure doesn't use up its own cool-down.
    badConnectionLastTime_ = now();
    return Fail(trace::Trace(mended.error()));
  }
  markAnswered();
  return mended;
}

Status ReconnectingPool::Run(const Context& ctx, const std::function<Status(Pool&)>& fn) {
  if (answeredRecently()) {
    if (const auto pool = Current()) {
      const Status st = fn(*pool);
      if (st) {
        markAnswered();
        return {};
      }
      // A connection the server closed since: mend as the ping would have, then once more.
      if (!IsConnectionError(st.error()) || ctx.Done()) return Fail(trace::Trace(st.error()));
    }
  }
  // Reached without a recent answer, without a pool, or after a connection error above, so `fn`
  // runs at most twice.
  auto pool = Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = fn(**pool); !st) return Fail(trace::Trace(st.error()));
  markAnswered();
  return {};
}

Result<std::shared_ptr<Pool>> ReconnectingPool::reconnect(const Context& ctx) {
  if (!cfg_) return Fail(trace::Trace(opts_.notOpen ? opts_.notOpen : ErrNotOpen));  // reset meanwhile
  if (auto current = Current()) {
    // A pool that answers again is kept as it is, and onNewPool doesn't run for it.
    if (current->Ping(ctx)) return current;
    current->Close();
  }
  if (opts_.reconfigure) {
    auto cfg = opts_.reconfigure(ctx);
    if (!cfg) return Fail(trace::Trace(cfg.error()));
    cfg_ = std::move(*cfg);
  }
  auto created = NewSharedPool(*cfg_);
  if (!created) {
    // The old pool was closed above; dropping it makes the next Get build one from cfg_ instead of
    // pinging a closed pool.
    swap(nullptr);
    return Fail(trace::Trace(created.error()));
  }
  std::shared_ptr<Pool> pool = std::move(*created);
  // Installed before the ping, so it stays in place if a later step fails, and the next Get pings
  // it first.
  swap(pool);
  if (auto st = pool->Ping(ctx); !st) return Fail(trace::Trace(st.error()));
  if (opts_.onNewPool) {
    if (auto st = opts_.onNewPool(ctx, *pool); !st) return Fail(trace::Trace(st.error()));
  }
  return pool;
}

}  // namespace vesk::common::pgdb
