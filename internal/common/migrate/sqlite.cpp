/*
 * Runs numbered migrations on one SQLite connection, each step inside a write transaction. Lock
 * opens that transaction and creates the version table if needed, Version, SetVersion and Run work
 * within it, and Unlock commits or Abort rolls back. The quoted table name is shared state that
 * the first Lock fills in, so Lock must succeed before the version is read or written.
 */
#include "internal/common/migrate/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlident/sqlident.hpp"
#include "internal/common/sqlitedb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::migrate {

Status SQLiteDriver::Lock(const Context& ctx) {
  if (table_.empty()) {
    auto quoted = sqlident::CheckedIdentifier(opts_.table);
    if (!quoted) return Fail(trace::Trace(quoted.error()));
    table_ = std::move(*quoted);
  }
  const auto busy = conn_.BusyTimeout();
  conn_.SetBusyTimeout(opts_.lockTimeout);
  auto begun = conn_.ExecScript(ctx, "BEGIN IMMEDIATE;");
  // The connection's own timeout is put back before the result is looked at, so a failed BEGIN
  // restores it too.
  conn_.SetBusyTimeout(busy);
  if (!begun) {
    // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    if ((sqlitedb::Code(begun.error()) & 0xff) == SQLITE_BUSY) return Fail(trace::Trace(ErrLockTimeout));
    return Fail(trace::Trace(begun.error()));
  }
  auto created = conn_.ExecScript(
      ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} (version INTEGER NOT NULL PRIMARY KEY, dirty INTEGER NOT NULL);",
                       table_));
  if (!created) {
    // BEGIN has already succeeded, so returning without this would leave the connection inside the
    // transaction.
    Abort(ctx);
    return Fail(trace::Trace(created.error()));
  }
  return {};
}

Status SQLiteDriver::Unlock(const Context& ctx) {
  if (auto st = conn_.ExecScript(ctx, "COMMIT;"); !st) return Fail(trace::Trace(st.error()));
  return {};
}

void SQLiteDriver::Abort(const Context&) {
  // ROLLBACK fails when no transaction is open, for instance after SQLite has rolled back by
  // itself.
  if (!conn_.InTransaction()) return;
  // A background context keeps the rollback independent of the state of the caller's context.
  if (auto st = conn_.ExecScript(Context::Background(), "ROLLBACK;"); !st) journal::Debug(st.error());
}

Result<VersionState> SQLiteDriver::Version(const Context& ctx) {
  VersionState state;
  auto st = conn_.Exec(ctx, fmt::format("SELECT version, dirty FROM {} LIMIT 1", table_), {},
                       [&](const sqlitedb::Stmt& s) -> Status {
                         auto version = s.Get<int64_t>("version");
                         auto dirty = s.Get<bool>("dirty");
                         if (!version || !dirty) return Fail(version ? dirty.error() : version.error());
                         // A negative version leaves state.version at its default. So does an
                         // empty table, for which this callback does not run.
                         if (*version >= 0) state.version = static_cast<uint64_t>(*version);
                         state.dirty = *dirty;
                         return {};
                       });
  if (!st) return Fail(trace::Trace(st.error()));
  return state;
}

Status SQLiteDriver::SetVersion(const Context& ctx, std::optional<uint64_t> version, bool dirty) {
  // Deleting first keeps the table at one row at most; without a version it stays empty.
  if (auto st = conn_.Exec(ctx, fmt::format("DELETE FROM {}", table_)); !st) return Fail(trace::Trace(st.error()));
  if (!version) return {};
  auto st = conn_.Exec(ctx, fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", table_),
                       {static_cast<int64_t>(*version), dirty});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status SQLiteDriver::Run(const Context& ctx, const Script& script) {
  if (script.body.empty()) return {};
  if (auto st = conn_.ExecScript(ctx, script.body); !st) return Fail(trace::Trace(st.error()));
  // A script that commits would put whatever follows beyond the reach of Abort, so the step fails
  // here.
  if (!conn_.InTransaction()) {
    return Fail(trace::Error("the migration ended the runner's transaction; SQLite migrations hold no BEGIN or COMMIT"));
  }
  return {};
}

Result<Outcome> UpSQLite(const Context& ctx, sqlitedb::Conn& conn, const Source& source, const Options& opts) {
  SQLiteDriver driver(conn, opts);
  return Up(ctx, driver, source);
}

Result<Outcome> DownSQLite(const Context& ctx, sqlitedb::Conn& conn, const Source& source, const Options& opts) {
  SQLiteDriver driver(conn, opts);
  return Down(ctx, driver, source);
}

}  // namespace vesk::common::migrate
