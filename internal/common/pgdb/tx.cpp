/*
 * Opens and ends database transactions, with one flag, active_, recording whether a transaction
 * still needs its COMMIT or ROLLBACK. The flag is set once BEGIN has succeeded, each way of ending
 * clears it before its statement goes out, and the destructor rolls back if it is still set. The
 * pipelined forms put BEGIN or COMMIT around the caller's statements and strip those extra results
 * again. The callback forms share runInTx and differ in where the connection comes from.
 */
#include "internal/common/pgdb/tx.hpp"

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

const Error ErrTxClosed = NewError("tx is closed");

namespace {

// How long the rollback of a transaction dropped without Commit may take.
constexpr auto kDropRollbackTimeout = std::chrono::seconds(5);

// Isolation, READ ONLY and DEFERRABLE are appended in that order: Serializable with both flags
// gives "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE". Default options give a bare
// BEGIN, which leaves the modes to the session's settings.
std::string beginStatement(const TxOptions& opts) {
  std::string sql = "BEGIN";
  switch (opts.isolation) {
    case TxOptions::Isolation::Default: break;
    case TxOptions::Isolation::ReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case TxOptions::Isolation::RepeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case TxOptions::Isolation::Serializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
  }
  if (opts.readOnly) sql += " READ ONLY";
  if (opts.deferrable) sql += " DEFERRABLE";
  return sql;
}

// Ends the transaction a failed pipeline left open, if any; a connection whose rollback fails is
// closed, so that it is never reused half-done.
void rollbackAfterFailure(Conn& conn) {
  if (!conn.InTransaction()) return;
  // A fresh context, because the caller's may have expired or been cancelled, which may be why the
  // pipeline failed.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDropRollbackTimeout);
  if (auto r = conn.Query(ctx, "ROLLBACK"); !r) {
    journal::Debug(r.error());
    conn.Close();
  }
  cancel();
}

// Takes over the transaction, or the error from beginning it. `fn` must leave the ending to this
// function: if it commits or rolls back itself and then succeeds, the Commit here fails with
// ErrTxClosed.
Status runInTx(const Context& ctx, Result<Tx> tx, const std::function<Status(Tx&)>& fn) {
  if (!tx) return Fail(trace::Trace(tx.error()));
  if (auto st = fn(*tx); !st) return Fail(trace::Trace(st.error()));  // the destructor rolls back
  if (auto st = tx->Commit(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

Tx::Tx(Conn* conn, std::unique_ptr<PooledConn> owned) : owned_(std::move(owned)), conn_(conn) {}

// The moved-from object loses active_, so that only the new owner rolls back when destroyed.
Tx::Tx(Tx&& other) noexcept
    : owned_(std::move(other.owned_)), conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

// owned_ is released after this body has run, so the rollback, or the close when it fails, is over
// before the pooled connection is let go.
Tx::~Tx() {
  if (!active_) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDropRollbackTimeout);
  if (auto st = Rollback(ctx); !st) {
    journal::Debug(st.error());
    conn_->Close();
  }
  cancel();
}

Result<Tx> Tx::begin(const Context& ctx, Tx tx, const TxOptions& opts) {
  if (auto r = tx.conn_->Query(ctx, beginStatement(opts)); !r) return Fail(trace::Trace(r.error()));
  // Set only now, so that a failed BEGIN drops `tx` without sending a ROLLBACK.
  tx.active_ = true;
  return tx;
}

Result<Tx> Tx::Begin(const Context& ctx, Conn& conn, const TxOptions& opts) {
  auto tx = begin(ctx, Tx(&conn, nullptr), opts);
  if (!tx) return Fail(trace::Trace(tx.error()));
  return tx;
}

Result<std::pair<Tx, std::vector<Rows>>> Tx::BeginPipeline(const Context& ctx, Conn& conn,
                                                          std::span<const Statement> stmts, const TxOptions& opts) {
  const std::string begin = beginStatement(opts);
  std::vector<Statement> all;
  all.reserve(stmts.size() + 1);
  all.push_back({begin, {}});
  all.insert(all.end(), stmts.begin(), stmts.end());
  auto results = conn.Pipeline(ctx, all);
  if (!results) {
    rollbackAfterFailure(conn);
    return Fail(trace::Trace(results.error()));
  }
  // Removes BEGIN's own result, so that result i belongs to stmts[i].
  results->erase(results->begin());
  Tx tx(&conn, nullptr);
  tx.active_ = true;
  return std::pair<Tx, std::vector<Rows>>(std::move(tx), std::move(*results));
}

Result<std::vector<Rows>> Tx::CommitPipeline(const Context& ctx, std::vector<Statement> stmts) {
  if (!active_) return Fail(trace::Trace(ErrTxClosed));
  // Cleared before sending: from here rollbackAfterFailure does the clean-up, and the destructor
  // must not send a second ROLLBACK.
  active_ = false;
  stmts.push_back({"COMMIT", {}});
  auto results = conn_->Pipeline(ctx, stmts);
  if (!results) {
    rollbackAfterFailure(*conn_);
    return Fail(trace::Trace(results.error()));
  }
  // A COMMIT answered with the tag ROLLBACK counts as a successful query although nothing was
  // kept, so it has to be turned into an error here.
  if (results->back().CommandTag() == "ROLLBACK") return Fail(trace::Trace(ErrTxCommitRollback));
  results->pop_back();
  return results;
}

Status Tx::Commit(const Context& ctx) {
  if (!active_) return Fail(trace::Trace(ErrTxClosed));
  active_ = false;
  auto r = conn_->Query(ctx, "COMMIT");
  if (!r) return Fail(trace::Trace(r.error()));
  if (r->CommandTag() == "ROLLBACK") return Fail(trace::Trace(ErrTxCommitRollback));
  return {};
}

Status Tx::Rollback(const Context& ctx) {
  if (!active_) return Fail(trace::Trace(ErrTxClosed));
  active_ = false;
  if (auto r = conn_->Query(ctx, "ROLLBACK"); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// A failing statement leaves active_ set: the transaction still has to be ended by Rollback or by
// the destructor.
Result<Rows> Tx::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!active_) return Fail(trace::Trace(ErrTxClosed));
  auto r = conn_->Query(ctx, sql, params);
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<Rows>> ExecInTx(const Context& ctx, Conn& conn, std::vector<Statement> stmts) {
  stmts.insert(stmts.begin(), Statement{"BEGIN", {}});
  stmts.push_back({"COMMIT", {}});
  auto results = conn.Pipeline(ctx, stmts);
  if (!results) {
    rollbackAfterFailure(conn);
    return Fail(trace::Trace(results.error()));
  }
  if (results->back().CommandTag() == "ROLLBACK") return Fail(trace::Trace(ErrTxCommitRollback));
  // For two statements A and B the results are BEGIN, A, B, COMMIT; removing the last and then the
  // first leaves A, B.
  results->pop_back();
  results->erase(results->begin());
  return results;
}

Status InTx(const Context& ctx, Conn& conn, const std::function<Status(Tx&)>& fn, const TxOptions& opts) {
  return runInTx(ctx, Tx::Begin(ctx, conn, opts), fn);
}

Status InTx(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn, const TxOptions& opts) {
  return runInTx(ctx, pool.Begin(ctx, opts), fn);
}

}  // namespace vesk::common::pgdb
