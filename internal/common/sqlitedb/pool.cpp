/*
 * Keeps a fixed set of connections in state shared by the pool and its handles, so a taken
 * connection stays valid after the pool object is gone. Take waits until a connection is free, the
 * pool closes or the context ends, and prepares the connection on first use. On the way back an
 * open transaction is rolled back before the connection rejoins the free list. One mutex guards
 * that list and the closed flag, while a taken connection is used outside it by its holder.
 */
#include "internal/common/sqlitedb/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

namespace detail {

struct PoolState {
  struct Slot {
    Conn conn;
    bool prepared = false;
  };
  // Each slot has its own allocation, so the raw pointers in the free list and in handles stay
  // valid while this vector grows.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> free;
  std::string prepare;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  Slot* slotOf(const Conn* conn) {
    for (auto& s : slots) {
      if (&s->conn == conn) return s.get();
    }
    return nullptr;
  }

  void Put(Conn* conn) {
    // Runs before the lock is taken, so a slow rollback holds up nobody else, and with a
    // background context, so the taker's ended context cannot stop it.
    if (conn->InTransaction()) {
      if (auto st = conn->ExecScript(Context::Background(), "ROLLBACK;"); !st) journal::Debug(st.error());
    }
    {
      std::lock_guard lock(mu);
      Slot* slot = slotOf(conn);
      if (closed) slot->conn.Close();
      free.push_back(slot);
    }
    // Wakes every waiter, because a single wake-up could go to one whose context has ended and
    // leave the connection unused.
    cv.notify_all();
  }
};

}  // namespace detail

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (pool_ && conn_) pool_->Put(conn_);
  pool_.reset();
  conn_ = nullptr;
}

Pool::Pool(Pool&&) noexcept = default;

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Pool::~Pool() { Close(); }

Result<Pool> Pool::Open(std::string_view uri, OpenFlags flags, size_t size, std::string prepare) {
  if (size == 0) return Fail(trace::Error("sqlite: a pool needs at least one connection"));
  auto state = std::make_shared<detail::PoolState>();
  state->prepare = std::move(prepare);
  for (size_t i = 0; i < size; ++i) {
    auto conn = Conn::OpenURI(uri, flags);
    if (!conn) return Fail(trace::Trace(conn.error()));
    state->slots.push_back(std::make_unique<detail::PoolState::Slot>(detail::PoolState::Slot{std::move(*conn)}));
    state->free.push_back(state->slots.back().get());
  }
  return Pool(std::move(state));
}

Result<PooledConn> Pool::Take(const Context& ctx) {
  if (!state_) return Fail(trace::Error("sqlite: pool closed"));
  auto& s = *state_;
  // Locking before the notify keeps the wake-up from falling between a waiter's check of the
  // context and its sleep.
  auto registration = ctx.OnDone([st = state_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  detail::PoolState::Slot* slot = nullptr;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.closed || ctx.Done() || !s.free.empty(); });
    if (s.closed) return Fail(trace::Error("sqlite: pool closed"));
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    slot = s.free.back();
    s.free.pop_back();
  }
  // From here on the handle owns the return, so a failing script still puts the connection back.
  PooledConn handle(state_, &slot->conn);
  if (!slot->prepared && !s.prepare.empty()) {
    if (auto st = slot->conn.ExecScript(ctx, s.prepare); !st) return Fail(trace::Trace(st.error()));
  }
  slot->prepared = true;
  return handle;
}

void Pool::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto* slot : state_->free) slot->conn.Close();
  }
  state_->cv.notify_all();
}

size_t Pool::Size() const { return state_ ? state_->slots.size() : 0; }

size_t Pool::Free() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->free.size();
}

}  // namespace vesk::common::sqlitedb
