// The runner on PostgreSQL. Each step holds a session advisory lock keyed by the database, the
// current schema and the version table, so runners in other processes wait for it, and runs in
// one transaction that records the new version and then runs the migration's text as a script.
// PostgreSQL's DDL is transactional, so a migration that fails, or whose process dies, is rolled
// back with its version record. A file's own "begin;" and "commit;" fit in: the first only draws
// a warning and the second commits the step; a file must therefore hold one transaction at most,
// and no statement that cannot run inside one.
#pragma once

#include <optional>
#include <span>

#include "internal/common/migrate/driver.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/migrate/runner.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::common::migrate {

class PostgresDriver final : public Driver {
public:
  // Runs on `conn`, which must stay with this driver for the run. Table names are limited to
  // ASCII letters, digits and "_" (at most 63 bytes).
  explicit PostgresDriver(pgdb::Conn& conn, Options opts = {}) : conn_(conn), opts_(std::move(opts)) {}

  Status Lock(const Context& ctx) override;
  Status Unlock(const Context& ctx) override;
  void Abort(const Context& ctx) override;
  Result<VersionState> Version(const Context& ctx) override;
  Status SetVersion(const Context& ctx, std::optional<uint64_t> version, bool dirty) override;
  Status Run(const Context& ctx, const Script& script) override;

private:
  // Commits (when `commit`) or rolls back what is open, then gives the lock back; a connection
  // that may still hold the lock is closed.
  Status unlock(const Context& ctx, bool commit);

  pgdb::Conn& conn_;
  Options opts_;
  std::string table_;          // quoted, once Lock has checked it
  std::optional<int64_t> key_;  // the advisory lock's key
};

// Up / Down on a connection taken from `pool` for the run.
Result<Outcome> UpPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts = {});
Result<Outcome> DownPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts = {});

// Brings the database of `pool` up to the last of `files`, a plug-in's embedded migrations, with
// the default options: what each PostgreSQL plug-in runs on a new pool.
Status MigratePostgres(const Context& ctx, pgdb::Pool& pool, std::span<const EmbeddedFile> files);

// Drops a version table ("DROP TABLE IF EXISTS", the name quoted).
Status DropVersionTable(const Context& ctx, pgdb::Querier& db, std::string_view table);

}  // namespace vesk::common::migrate
