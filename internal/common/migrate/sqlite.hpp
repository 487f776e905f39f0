// The runner on SQLite. Each step is one write transaction (BEGIN IMMEDIATE), which keeps other
// connections and processes out and makes the step all or nothing: a failed migration is rolled
// back with its version row, so it never leaves the version dirty. Migration texts therefore
// hold no BEGIN or COMMIT of their own.
#pragma once

#include <optional>

#include "internal/common/migrate/driver.hpp"
#include "internal/common/migrate/runner.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::common::migrate {

class SQLiteDriver final : public Driver {
public:
  explicit SQLiteDriver(sqlitedb::Conn& conn, Options opts = {}) : conn_(conn), opts_(std::move(opts)) {}

  Status Lock(const Context& ctx) override;
  Status Unlock(const Context& ctx) override;
  void Abort(const Context& ctx) override;
  Result<VersionState> Version(const Context& ctx) override;
  Status SetVersion(const Context& ctx, std::optional<uint64_t> version, bool dirty) override;
  Status Run(const Context& ctx, const Script& script) override;

private:
  sqlitedb::Conn& conn_;
  Options opts_;
  std::string table_;
};

Result<Outcome> UpSQLite(const Context& ctx, sqlitedb::Conn& conn, const Source& source, const Options& opts = {});
Result<Outcome> DownSQLite(const Context& ctx, sqlitedb::Conn& conn, const Source& source, const Options& opts = {});

}  // namespace vesk::common::migrate
