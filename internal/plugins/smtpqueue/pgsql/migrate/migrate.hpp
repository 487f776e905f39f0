// The schema of the PostgreSQL SMTP queue: its seven migrations, embedded at build time, and the
// function that brings a queue database up to date with them.
#pragma once

#include <span>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::plugins::smtpqueue::pgsql::migrate {

// The up-migrations of the folder "migrations", sorted by name.
std::span<const common::migrate::EmbeddedFile> migrateFS();

// Applies every pending migration to the database behind `pool`, on one of its connections,
// recording the version in "schema_migrations". A database already up to date is success; any
// other failure is returned traced. The pool stays open.
Status Migrate(const Context& ctx, common::pgdb::Pool& pool);

}  // namespace vesk::plugins::smtpqueue::pgsql::migrate
