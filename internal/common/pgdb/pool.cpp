/*
 * Lends out database connections up to a maximum and keeps a minimum open. Acquire hands out an
 * idle connection or dials a new one, and the PooledConn it returns gives the connection back
 * through Put when released or destroyed. A maintainer thread expires, checks and refills the idle
 * ones. Pool, its lent connections and the thread share one PoolState, whose mutex guards the idle
 * list and the counters; dialling and checking run with the mutex released, so a slow server does
 * not hold up other callers.
 */
#include "internal/common/pgdb/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace detail {

struct PoolState {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  PoolConfig cfg;
  mutable std::mutex mu;
  std::condition_variable_any cv;          // waiters for a connection
  std::condition_variable_any maintainCv;  // the maintainer, woken to refill or to stop
  std::vector<Idle> idle;  // oldest first
  // Connections counted against the maximum: idle, lent out, under check, or still being dialled.
  // Code that drops a connection or fails to open one must lower this under `mu`, or its slot
  // stays taken.
  int total = 0;
  bool closed = false;
  bool refill = false;  // the maintainer should reopen the minimum now
  Context ctx = Context::Background();  // ends when the pool closes
  CancelFunc cancel;

  // A new connection, with the after-connect script run on it.
  Result<Conn> Dial(const Context& dialCtx) const {
    auto conn = Conn::Connect(dialCtx, cfg.conn);
    if (!conn) return Fail(trace::Trace(conn.error()));
    if (!cfg.afterConnect.empty()) {
      // When the script fails the new connection is destroyed on return, so none is lent out half
      // set up; the caller gives back the slot it counted.
      if (auto st = conn->ExecScript(dialCtx, cfg.afterConnect); !st) return Fail(trace::Trace(st.error()));
    }
    return conn;
  }

  // Takes a connection back, or discards it when it is not fit for reuse.
  void Put(std::unique_ptr<Conn> conn) {
    const bool reusable = conn->Reusable();
    std::unique_lock lock(mu);
    if (closed || !reusable) {
      --total;
      // With a minimum of 2, a drop from 2 to 1 asks the maintainer to dial at once instead of at
      // its next period.
      refill = total < cfg.minConns;
      const bool wakeMaintainer = refill;
      lock.unlock();
      cv.notify_all();
      if (wakeMaintainer) maintainCv.notify_all();
      // Destroyed only after the unlock, so that closing it does not hold up other users of the
      // pool.
      conn.reset();
      return;
    }
    idle.push_back({std::move(conn), Clock::now()});
    lock.unlock();
    cv.notify_all();
  }

  // One round of the health check.
  void Maintain() {
    std::vector<std::unique_ptr<Conn>> expired;
    std::vector<Idle> checking;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const auto now = Clock::now();
      // Close connections idle too long while more than the minimum are open, oldest first.
      size_t i = 0;
      // The list is ordered by age, so the loop can stop at the first connection that is young
      // enough. With 5 open and a minimum of 2, at most 3 are closed in a round.
      while (i < idle.size() && total > cfg.minConns && now - idle[i].since >= cfg.maxConnIdleTime) {
        expired.push_back(std::move(idle[i].conn));
        --total;
        ++i;
      }
      checking.assign(std::make_move_iterator(idle.begin() + static_cast<ptrdiff_t>(i)),
                      std::make_move_iterator(idle.end()));
      // The remaining idle connections are taken out for checking but stay in `total`, so nobody
      // can borrow one under check or dial past the maximum in its place.
      idle.clear();
    }
    expired.clear();
    std::vector<Idle> alive;
    int dead = 0;
    for (auto& c : checking) {
      if (c.conn->CheckIdle()) alive.push_back(std::move(c));
      else ++dead;
    }
    checking.clear();
    int need = 0;
    {
      std::lock_guard lock(mu);
      total -= dead;
      // Those checked are older than any given back meanwhile.
      idle.insert(idle.begin(), std::make_move_iterator(alive.begin()), std::make_move_iterator(alive.end()));
      if (!closed && total < cfg.minConns) {
        need = cfg.minConns - total;
        // Reserves the slots before dialling without the lock, so callers of Acquire cannot take
        // them too.
        total += need;
      }
    }
    // Waiters may have found the idle list empty during the check; they look again now.
    cv.notify_all();
    for (int k = 0; k < need; ++k) {
      auto c = Dial(ctx);
      if (!c) {
        {
          std::lock_guard lock(mu);
          // Gives back the slots not filled. With `need` 3 and a failure at `k` 1, one connection
          // was made and 2 slots return.
          total -= need - k;
        }
        cv.notify_all();
        // Once the context is done the pool is closing, and a failed dial is expected.
        if (!ctx.Done()) journal::Debug(fmt::format("postgres pool: {}", trace::UnTrace(c.error()).Message()));
        return;
      }
      // Put also covers a pool closed during the dial: it then discards the connection and lowers
      // `total`.
      Put(std::make_unique<Conn>(std::move(*c)));
    }
  }

  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      Maintain();
      std::unique_lock lock(mu);
      // The predicate is tested before sleeping, so a refill requested while Maintain ran starts
      // the next round at once.
      maintainCv.wait_for(lock, st, cfg.healthCheckPeriod, [&] { return closed || refill; });
      refill = false;
      if (closed) return;
    }
  }
};

}  // namespace detail

PooledConn::PooledConn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn&&) noexcept = default;

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    // Gives back the connection held so far before its pointers are overwritten.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  // Moved-from and already released objects hold null pointers, so a second Release does nothing.
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Pool::Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {
  // The thread captures the shared state, not `this`, so a Pool can be moved while it runs.
  maintainer_ = std::jthread([s = state_](std::stop_token st) { s->Run(st); });
}

Pool::Pool(Pool&&) noexcept = default;

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
    maintainer_ = std::move(other.maintainer_);
  }
  return *this;
}

Pool::~Pool() { Close(); }

Result<Pool> Pool::New(PoolConfig cfg) {
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  auto state = std::make_shared<detail::PoolState>();
  state->cfg = std::move(cfg);
  std::tie(state->ctx, state->cancel) = WithCancel(Context::Background());
  return Pool(std::move(state));
}

Result<Pool> Pool::NewFromURL(std::string_view url) {
  auto cfg = ParseURL(url);
  if (!cfg) return Fail(trace::Trace(cfg.error()));
  auto pool = New(std::move(*cfg));
  if (!pool) return Fail(trace::Trace(pool.error()));
  return pool;
}

void Pool::Close() {
  if (!state_) return;
  // Declared outside the locked block, so the idle connections are closed after the mutex is
  // released. Those lent out are discarded by Put when they come back.
  std::vector<detail::PoolState::Idle> idle;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      idle.swap(state_->idle);
      state_->total -= static_cast<int>(idle.size());
    }
  }
  // Cancelled before the join, as the maintainer may be dialling with this context.
  if (state_->cancel) state_->cancel();
  state_->cv.notify_all();
  state_->maintainCv.notify_all();
  if (maintainer_.joinable()) {
    maintainer_.request_stop();
    maintainer_.join();
  }
}

Result<PooledConn> Pool::Acquire(const Context& ctx, std::chrono::milliseconds trustIdle) {
  if (!state_) return Fail(trace::Trace(ErrPoolClosed));
  auto& s = *state_;
  // The callback takes the mutex before notifying, so the context cannot end unnoticed between the
  // Done() test below and the wait. It is registered before this function locks that same mutex.
  auto registration = ctx.OnDone([st = state_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.closed) return Fail(trace::Trace(ErrPoolClosed));
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    // The most recently returned connection goes first, which leaves the older ones to reach their
    // idle limit.
    if (!s.idle.empty()) {
      auto conn = std::move(s.idle.back().conn);
      // With `trustIdle` at 500 ms, a connection returned 200 ms ago skips the check; with 0 it is
      // always checked.
      const bool fresh = trustIdle.count() > 0 && detail::PoolState::Clock::now() - s.idle.back().since < trustIdle;
      s.idle.pop_back();
      lock.unlock();
      if (fresh || conn->CheckIdle()) return PooledConn(state_, std::move(conn));
      conn.reset();
      lock.lock();
      // A dead connection frees its slot, and the loop tries the next idle one or dials.
      --s.total;
      continue;
    }
    if (s.total < s.cfg.maxConns) {
      // Counted before the dial: with a maximum of 4 and 3 open, a second caller arriving
      // meanwhile sees 4 and waits.
      ++s.total;
      lock.unlock();
      auto conn = s.Dial(ctx);
      if (!conn) {
        lock.lock();
        --s.total;
        lock.unlock();
        s.cv.notify_all();
        return Fail(trace::Trace(conn.error()));
      }
      return PooledConn(state_, std::make_unique<Conn>(std::move(*conn)));
    }
    s.cv.wait(lock);
  }
}

Status Pool::Ping(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = (*conn)->Ping(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<Tx> Pool::Begin(const Context& ctx, const TxOptions& opts) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Read before the PooledConn is moved into the Tx. The Conn lives on the heap, so its address
  // survives the move.
  Conn* raw = &**conn;
  auto tx = Tx::begin(ctx, Tx(raw, std::make_unique<PooledConn>(std::move(*conn))), opts);
  if (!tx) return Fail(trace::Trace(tx.error()));
  return tx;
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Params& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // `conn` goes back to the pool when this function returns, on success and failure alike.
  auto rows = (*conn)->Query(ctx, sql, params);
  if (!rows) return Fail(trace::Trace(rows.error()));
  return rows;
}

PoolStats Pool::Stat() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  const int idle = static_cast<int>(state_->idle.size());
  // The last figure also counts connections being dialled or under the maintainer's check, not
  // just those lent out.
  return {state_->total, idle, state_->total - idle};
}

const PoolConfig& Pool::Config() const { return state_->cfg; }

}  // namespace vesk::common::pgdb
