// A fixed-size pool of SQLite connections to one database, all opened at once. Take waits, bounded
// by its context, for a free connection; the handle puts it back when it goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::common::sqlitedb {

namespace detail {
struct PoolState;
}

// A connection taken from a pool, put back when the handle is destroyed or released. A
// transaction left open on it is rolled back first.
class PooledConn {
public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }
  void Release();

private:
  friend class Pool;
  PooledConn(std::shared_ptr<detail::PoolState> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
  std::shared_ptr<detail::PoolState> pool_;
  Conn* conn_;
};

class Pool {
public:
  // Opens `size` connections on `uri` with `flags`. `prepare` (a script, may be empty) runs on
  // each connection the first time it is taken; when it fails, the connection goes back unprepared
  // and that Take fails.
  static Result<Pool> Open(std::string_view uri, OpenFlags flags, size_t size, std::string prepare = "");

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();  // closes

  // A free connection; waits while all are taken, until the context ends (its error) or the
  // pool is closed ("sqlite: pool closed").
  Result<PooledConn> Take(const Context& ctx);
  // Closes the free connections at once and the taken ones when they come back. Idempotent.
  void Close();
  size_t Size() const;
  size_t Free() const;

private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace vesk::common::sqlitedb
