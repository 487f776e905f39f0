// What the runner needs of a database: a lock for one step, the version table, and running a
// migration's text. PostgreSQL and SQLite implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/source.hpp"

namespace vesk::common::migrate {

struct Options {
  // The version table: one row (version bigint, dirty boolean) in the database's current schema.
  std::string table = "schema_migrations";
  // How long a step waits for another runner's lock on the same table before it fails with
  // ErrLockTimeout.
  std::chrono::milliseconds lockTimeout{15'000};
};

// The recorded version: none before the first migration; dirty when a migration failed part-way.
struct VersionState {
  std::optional<uint64_t> version;
  bool dirty = false;
};

class Driver {
public:
  virtual ~Driver() = default;
  // Starts one step: takes the lock that keeps other runners of this table out (creating the
  // version table when it is missing) and opens the step's transaction.
  virtual Status Lock(const Context& ctx) = 0;
  // Ends a step that succeeded: commits what is still open of its transaction.
  virtual Status Unlock(const Context& ctx) = 0;
  // Ends a step that failed; its transaction is rolled back.
  virtual void Abort(const Context& ctx) = 0;
  virtual Result<VersionState> Version(const Context& ctx) = 0;
  // Records the version inside the step's transaction.
  virtual Status SetVersion(const Context& ctx, std::optional<uint64_t> version, bool dirty) = 0;
  // Runs a migration's text inside the step's transaction.
  virtual Status Run(const Context& ctx, const Script& script) = 0;
};

}  // namespace vesk::common::migrate
