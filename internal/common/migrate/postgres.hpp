// The runner on PostgreSQL. Each step holds a session advisory lock keyed by the database, the
// current schema and the version table, so runners in other processes wait for it; migration
// texts run as scripts (files that need atomicity carry their own BEGIN and COMMIT), and a
// failed one leaves its version dirty.
#pragma once

#include <optional>

#include "internal/common/migrate/driver.hpp"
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
  Status unlock();

  pgdb::Conn& conn_;
  Options opts_;
  std::string table_;          // quoted, once Lock has checked it
  std::optional<int64_t> key_;  // the advisory lock's key
};

// Up / Down on a connection taken from `pool` for the run.
Result<Outcome> UpPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts = {});
Result<Outcome> DownPostgres(const Context& ctx, pgdb::Pool& pool, const Source& source, const Options& opts = {});

// Drops a version table ("DROP TABLE IF EXISTS", the name quoted).
Status DropVersionTable(const Context& ctx, pgdb::Querier& db, std::string_view table);

}  // namespace vesk::common::migrate
