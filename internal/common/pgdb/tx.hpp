// Transactions: begun on one connection, rolled back unless committed; and the callback form
// that commits when the callback succeeds and rolls back otherwise.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/querier.hpp"

namespace vesk::common::pgdb {

class PooledConn;
class Pool;

// A transaction that has ended runs nothing more ("tx is closed").
extern const Error ErrTxClosed;

struct TxOptions {
  enum class Isolation { Default, ReadCommitted, RepeatableRead, Serializable };
  Isolation isolation = Isolation::Default;
  bool readOnly = false;
  bool deferrable = false;
};

// One open transaction. Statements run on its connection; destroying it without Commit rolls
// it back (a failed rollback closes the connection, so that it is never reused half-done).
class Tx final : public Querier {
public:
  // Begins on a connection the caller keeps; the connection must outlive the transaction.
  static Result<Tx> Begin(const Context& ctx, Conn& conn, const TxOptions& opts = {});
  // Begins as Begin does, with `stmts` sent after the BEGIN in the same round trip
  // (Conn::Pipeline); their results in order. When one fails, the transaction is rolled back (a
  // connection whose rollback fails is closed) and that error comes back.
  static Result<std::pair<Tx, std::vector<Rows>>> BeginPipeline(const Context& ctx, Conn& conn,
                                                                 std::span<const Statement> stmts,
                                                                 const TxOptions& opts = {});

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Commits. A transaction that had failed is rolled back by the server instead, and Commit
  // then fails with ErrTxCommitRollback. Either way the transaction has ended.
  Status Commit(const Context& ctx);
  // Sends `stmts` and then COMMIT in one round trip; the statements' results in order. When one
  // fails, the transaction is rolled back and that error comes back; a transaction that had failed
  // before fails with ErrTxCommitRollback. Either way the transaction has ended.
  Result<std::vector<Rows>> CommitPipeline(const Context& ctx, std::vector<Statement> stmts);
  // Rolls back; ErrTxClosed when it has already ended.
  Status Rollback(const Context& ctx);
  bool Active() const { return active_; }
  Conn& Connection() { return *conn_; }

private:
  friend class Pool;
  Tx(Conn* conn, std::unique_ptr<PooledConn> owned);
  static Result<Tx> begin(const Context& ctx, Tx tx, const TxOptions& opts);
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override;

  std::unique_ptr<PooledConn> owned_;
  Conn* conn_;
  bool active_ = false;
};

// Runs the statements in one transaction sent at once with its BEGIN and COMMIT (Conn::Pipeline):
// one round trip. Either all of them land or, when one fails, none; the failed transaction is
// rolled back (a connection whose rollback fails is closed). The statements' results in order.
Result<std::vector<Rows>> ExecInTx(const Context& ctx, Conn& conn, std::vector<Statement> stmts);

// Runs `fn` in a transaction: commits when it succeeds, rolls back when it fails (its error is
// returned) or when the commit cannot be made.
Status InTx(const Context& ctx, Conn& conn, const std::function<Status(Tx&)>& fn, const TxOptions& opts = {});
Status InTx(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn, const TxOptions& opts = {});

}  // namespace vesk::common::pgdb
