/*
 * Implements the locked step that the runner repeats. Lock checks the table name, takes the
 * advisory lock, makes sure the version table exists and opens a transaction; Version, SetVersion
 * and Run then work inside it, and Unlock or Abort ends it and releases the lock. The quoted name
 * and lock key are worked out on the first Lock and kept for later steps. UpPostgres and
 * DownPostgres hold one pooled connection for the whole run, because the lock and the transaction
 * belong to that session.
 */
#include "internal/common/migrate/postgres.hpp"

#include <fmt/format.h>

#include "internal/common/migrate/source.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::migrate {

namespace {

// How long releasing the lock (and rolling back what a failed script left) may take; past it
// the connection is closed, which releases the lock too.
constexpr auto kCleanupTimeout = std::chrono::seconds(5);

// FNV-1a, 64 bits: a stable key for the lock from the names that identify one version table.
int64_t lockKey(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed, and
    // runners on different platforms would compute different keys.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

}  // namespace

Status PostgresDriver::Lock(const Context& ctx) {
  if (table_.empty()) {
    auto quoted = pgdb::CheckedIdentifier(opts_.table);
    if (!quoted) return Fail(trace::Trace(quoted.error()));
    table_ = std::move(*quoted);
  }
  if (!key_) {
    auto rows = conn_.Query(ctx, "SELECT current_database() AS db, coalesce(current_schema(), '') AS schema");
    if (!rows) return Fail(trace::Trace(rows.error()));
    const auto row = rows->One();
    auto db = row->Get<std::string>("db");
    auto schema = row->Get<std::string>("schema");
    if (!db || !schema) return Fail(trace::Trace(db ? schema.error() : db.error()));
    // The separator keeps the parts apart: database "ab" with schema "c" and database "a" with
    // schema "bc" would otherwise give the same text and share a lock.
    key_ = lockKey(fmt::format("{}\x1f{}\x1f{}", *db, *schema, opts_.table));
  }
  // The timeout covers only the wait for the lock; the statements after it run on the caller's
  // context.
  auto [lockCtx, cancel] = WithTimeout(ctx, opts_.lockTimeout);
  auto locked = conn_.Query(lockCtx, "SELECT pg_advisory_lock($1)", {*key_});
  cancel();
  if (!locked) {
    // The caller's context is checked first, since its own deadline also ends the wait and would
    // otherwise be reported as ErrLockTimeout.
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    if (Is(locked.error(), ErrDeadlineExceeded)) return Fail(trace::Trace(ErrLockTimeout));
    return Fail(trace::Trace(locked.error()));
  }
  // PostgreSQL refuses even "CREATE TABLE IF NOT EXISTS" to a role without CREATE on the schema,
  // also when the table exists; such a role may still run on a migrated database.
  auto found = conn_.Query(ctx,
                           "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
                           "AND tablename = $1) AS found",
                           {opts_.table});
  // From here on the lock is held, so each failure goes through Abort before returning.
  if (!found) {
    Abort(ctx);
    return Fail(trace::Trace(found.error()));
  }
  // The initial 0 counts as success when the table is found and no CREATE is sent.
  Result<int64_t> created = 0;
  if (!(*found)[0].Get<bool>("found").value_or(false)) {
    created = conn_.Exec(
        ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)",
                         table_));
  }
  if (!created) {
    Abort(ctx);
    return Fail(trace::Trace(created.error()));
  }
  // BEGIN comes last: the version table is created outside the step and survives its rollback, and
  // the version is read only after the previous lock holder has finished.
  if (auto begun = conn_.Exec(ctx, "BEGIN"); !begun) {
    Abort(ctx);
    return Fail(trace::Trace(begun.error()));
  }
  return {};
}

Status PostgresDriver::unlock(const Context& ctx, bool commit) {
  // Cleanup has its own context, so a cancelled or expired run can still roll back and release the
  // lock.
  auto [cleanupCtx, cancel] = WithTimeout(Context::Background(), kCleanupTimeout);
  Status st;
  // A script with its own COMMIT has already closed the transaction, and then there is nothing
  // left to commit.
  if (commit && conn_.InTransaction()) {
    if (auto r = conn_.Exec(ctx, "COMMIT"); !r) st = Fail(trace::Trace(r.error()));
  }
  if (conn_.InTransaction()) {
    if (auto r = conn_.Exec(cleanupCtx, "ROLLBACK"); !r && st) st = Fail(trace::Trace(r.error()));
  }
  bool released = false;
  // The lock is released only after the transaction has ended; otherwise another runner could read
  // the old version while this step was still open.
  if (!conn_.InTransaction()) {
    if (auto r = conn_.Query(cleanupCtx, "SELECT pg_advisory_unlock($1)", {*key_}); r) released = true;
    else if (st) st = Fail(trace::Trace(r.error()));
  }
  cancel();
  // A session that may still hold the lock must not go on to other work.
  if (!released) conn_.Close();
  return st;
}

Status PostgresDriver::Unlock(const Context& ctx) { return unlock(ctx, true); }

void PostgresDriver::Abort(const Context& ctx) { (void)unlock(ctx, false); }

Result<VersionState> PostgresDriver::Version(const Context& ctx) {
  auto rows = conn_.Query(ctx, fmt::format("SELECT version, dirty FROM {} LIMIT 1", table_));
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return VersionState{};
  auto version = (*rows)[0].Get<int64_t>("version");
  auto dirty = (*rows)[0].Get<bool>("dirty");
  if (!version || !dirty) return Fail(trace::Trace(version ? dirty.error() : version.error()));
  // A negative version counts as none recorded, but its dirty flag is kept: -1 with dirty set
  // still stops the runner.
  if (*version < 0) return VersionState{std::nullopt, *dirty};
  return VersionState{static_cast<uint64_t>(*version), *dirty};
}

Status PostgresDriver::SetVersion(const Context& ctx, std::optional<uint64_t> version, bool dirty) {
  // Outside a transaction the DELETE and INSERT would commit separately, and a failure between
  // them would lose the recorded version. Deleting first keeps the table at one row at most, or
  // empty when `version` is null.
  if (!conn_.InTransaction()) return Fail(trace::Error("the version is recorded only inside a step"));
  if (auto r = conn_.Exec(ctx, fmt::format("DELETE FROM {}", table_)); !r) return Fail(trace::Trace(r.error()));
  if (!version) return {};
  auto r = conn_.Exec(ctx, fmt::format("INSERT INTO {} (version, dirty) VALUES ($1, $2)", table_),
                      {static_cast<int64_t>(*version), dirty});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

Status PostgresDriver::Run(const Context& ctx, const Script& script) {
  // The runner passes an empty body for a version that has no file in this direction; only the
  // version moves.
  if (script.body.empty()) return {};
  // A file's own BEGIN only draws a warning inside the step's transaction, and its COMMIT
  // commits the step with the version recorded before it.
  if (auto st = conn_.ExecScript(ctx, script.body); !st) return Fail(trace::Trace(st.error()));
  return {};
}

namespace {

Result<Outcome> onPool(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts,
                       Result<Outcome> (*run)(const Context&, Driver&, const Source&)) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Declared after `conn`, so the driver's reference to the connection stays valid until the
  // driver is gone.
  PostgresDriver driver(**conn, opts);
  auto out = run(ctx, driver, source);
  if (!out) return Fail(trace::Trace(out.error()));
  return out;
}

}  // namespace

Result<Outcome> UpPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts) {
  return onPool(ctx, pool, source, opts, &Up);
}

Result<Outcome> DownPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts) {
  return onPool(ctx, pool, source, opts, &Down);
}

Status DropVersionTable(const Context& ctx, pgdb::Querier& db, std::string_view table) {
  auto quoted = pgdb::CheckedIdentifier(table);
  if (!quoted) return Fail(trace::Trace(quoted.error()));
  if (auto r = db.Exec(ctx, "DROP TABLE IF EXISTS " + *quoted); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// File names are checked before a connection is taken. The source keeps views of `files`, so their
// bytes must live until this returns.
Status MigratePostgres(const Context& ctx, pgdb::Pool& pool, std::span<const EmbeddedFile> files) {
  auto source = FileSource::New(files);
  if (!source) return Fail(trace::Trace(source.error()));
  if (auto outcome = UpPostgres(ctx, pool, *source); !outcome) {
    return Fail(trace::Trace(outcome.error()));
  }
  return {};
}

}  // namespace vesk::common::migrate
