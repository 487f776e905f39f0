#include "internal/common/sqlitedb/tx.hpp"

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

namespace {

// One fixed name serves every level: ROLLBACK TO and RELEASE act on the innermost savepoint of
// that name, which is always this Tx's, since Txs end in the reverse order of their start.
// The statements are fixed texts, so each connection prepares them once (its statement cache).
constexpr std::string_view kSavepointSql = "SAVEPOINT vesk_sp";
constexpr std::string_view kReleaseSql = "RELEASE vesk_sp";
constexpr std::string_view kRollbackToSql = "ROLLBACK TO vesk_sp";

Status runIn(const Context& ctx, Result<Tx> tx, const std::function<Status()>& fn) {
  if (!tx) return Fail(trace::Trace(tx.error()));
  if (auto st = fn(); !st) return Fail(trace::Trace(st.error()));
  if (auto st = tx->Commit(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

Result<Tx> Tx::Savepoint(const Context& ctx, Conn& conn) {
  if (auto st = conn.ExecCached(ctx, kSavepointSql); !st) return Fail(trace::Trace(st.error()));
  return Tx(&conn, Kind::Savepoint);
}

Result<Tx> Tx::Immediate(const Context& ctx, Conn& conn) {
  if (auto st = conn.ExecCached(ctx, "BEGIN IMMEDIATE"); !st) return Fail(trace::Trace(st.error()));
  return Tx(&conn, Kind::Immediate);
}

Tx::Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), kind_(other.kind_) {}

Tx::~Tx() {
  if (!conn_) return;
  if (auto st = Rollback(Context::Background()); !st) journal::Debug(st.error());
}

Status Tx::Commit(const Context& ctx) {
  if (!conn_) return Fail(trace::Error("sqlite: transaction already ended"));
  Conn* conn = std::exchange(conn_, nullptr);
  if (auto st = conn->ExecCached(ctx, kind_ == Kind::Savepoint ? kReleaseSql : "COMMIT"); !st) {
    // A commit that did not happen must not leave the transaction open behind the caller.
    conn_ = conn;
    if (auto rb = Rollback(Context::Background()); !rb) journal::Debug(rb.error());
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status Tx::Rollback(const Context& ctx) {
  if (!conn_) return Fail(trace::Error("sqlite: transaction already ended"));
  Conn* conn = std::exchange(conn_, nullptr);
  if (kind_ == Kind::Immediate) {
    if (auto st = conn->ExecCached(ctx, "ROLLBACK"); !st) return Fail(trace::Trace(st.error()));
    return {};
  }
  if (auto st = conn->ExecCached(ctx, kRollbackToSql); !st) return Fail(trace::Trace(st.error()));
  if (auto st = conn->ExecCached(ctx, kReleaseSql); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status InSavepoint(const Context& ctx, Conn& conn, const std::function<Status()>& fn) {
  return runIn(ctx, Tx::Savepoint(ctx, conn), fn);
}

Status InWriteTx(const Context& ctx, Conn& conn, const std::function<Status()>& fn) {
  return runIn(ctx, Tx::Immediate(ctx, conn), fn);
}

Status InWriteSavepoint(const Context& ctx, Conn& conn, const std::function<Status()>& fn) {
  return runIn(ctx, conn.InTransaction() ? Tx::Savepoint(ctx, conn) : Tx::Immediate(ctx, conn), fn);
}

}  // namespace vesk::common::sqlitedb
