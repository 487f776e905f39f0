// The schema of a PostgreSQL user-directory source: the ULID functions and the six directory
// tables, embedded in the program, and the call that brings a database up to date with them.
#pragma once

#include <span>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::plugins::userdb::pgsql::migrate {

// The migration files of the folder "migrations", sorted by name (generated at build time).
std::span<const common::migrate::EmbeddedFile> migrations();

// Applies every pending migration through `pool`, keeping the version in "schema_migrations" of
// the current schema. A database already up to date is success. The pool stays open.
Status Migrate(const Context& ctx, common::pgdb::Pool& pool);

}  // namespace vesk::plugins::userdb::pgsql::migrate
