// Savepoints (nested transactions) and write transactions (BEGIN IMMEDIATE, which takes the
// database's write lock at once), each rolled back unless committed; and their callback forms.
#pragma once

#include <functional>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::common::sqlitedb {

class Tx {
public:
  // A savepoint; inside a transaction it nests, outside it begins a deferred transaction.
  static Result<Tx> Savepoint(const Context& ctx, Conn& conn);
  // A write transaction: waits (busy timeout, context) for the write lock before it returns, so
  // two connections never write in one database at once. Not inside another transaction.
  static Result<Tx> Immediate(const Context& ctx, Conn& conn);

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  // Rolls back when neither committed nor rolled back; a failed rollback is logged.
  ~Tx();

  // Releases the savepoint or commits; the Tx has ended either way.
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);
  bool Active() const { return conn_ != nullptr; }

private:
  enum class Kind { Savepoint, Immediate };
  Tx(Conn* conn, Kind kind) : conn_(conn), kind_(kind) {}

  Conn* conn_;
  Kind kind_;
};

// Runs `fn` inside a savepoint / write transaction: released or committed when it succeeds,
// rolled back when it fails (its error is returned).
Status InSavepoint(const Context& ctx, Conn& conn, const std::function<Status()>& fn);
Status InWriteTx(const Context& ctx, Conn& conn, const std::function<Status()>& fn);
// A savepoint inside an open transaction, otherwise a write transaction. For work that reads and
// then writes: in a deferred transaction another connection's commit between the two would fail
// the write (SQLITE_BUSY_SNAPSHOT) instead of waiting for the lock.
Status InWriteSavepoint(const Context& ctx, Conn& conn, const std::function<Status()>& fn);

}  // namespace vesk::common::sqlitedb
