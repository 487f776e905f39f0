// A pool of PostgreSQL connections: at most maxConns open, at least minConns kept open, idle
// ones above the minimum closed after maxConnIdleTime, and a background health check every
// healthCheckPeriod that drops connections the server closed and reopens the minimum. Acquire
// waits, bounded by its context, while every connection is in use. A connection that is broken,
// or left inside a transaction, is discarded when it comes back instead of being reused.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/config.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/common/pgdb/tx.hpp"

namespace vesk::common::pgdb {

namespace detail {
struct PoolState;
}

// A connection taken from a pool; it goes back (or is discarded) when this handle is destroyed
// or released. The handle may outlive the Pool object: the connection is then closed.
class PooledConn {
public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  // Gives the connection back now; the handle is empty afterwards.
  void Release();

private:
  friend class Pool;
  PooledConn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Conn> conn);

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolStats {
  int total = 0;  // open or being opened
  int idle = 0;
  int inUse = 0;  // total - idle
};

class Pool final : public Querier {
public:
  // Makes a pool; it dials nothing itself (a background task opens the minimum), so a server
  // that cannot be reached shows on the first Acquire, Ping or statement.
  static Result<Pool> New(PoolConfig cfg);
  static Result<Pool> NewFromURL(std::string_view url);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool() override;  // closes the pool

  // An idle connection that is still alive, a new one while fewer than maxConns are open, or
  // else the next one given back; fails with the context's error when it ends first, and with
  // ErrPoolClosed once the pool is closed.
  // A connection given back less than `trustIdle` ago is handed out without looking at its
  // socket first (a caller that retries on a connection error may skip that check).
  Result<PooledConn> Acquire(const Context& ctx, std::chrono::milliseconds trustIdle = {});
  // One round trip on a pooled connection.
  Status Ping(const Context& ctx);
  // A transaction on a connection of its own, given back when the transaction is destroyed.
  Result<Tx> Begin(const Context& ctx, const TxOptions& opts = {});
  // Stops the health check and closes the idle connections; connections in use are closed when
  // they come back. Idempotent.
  void Close();

  PoolStats Stat() const;
  const PoolConfig& Config() const;

private:
  Pool(std::shared_ptr<detail::PoolState> state);
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override;

  std::shared_ptr<detail::PoolState> state_;
  std::jthread maintainer_;
};

}  // namespace vesk::common::pgdb
