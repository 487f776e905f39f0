// The schema of the file queue's database: its three migrations, embedded at build time, and
// the function that brings a database up to date with them.
#pragma once

#include <span>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::migrate {

// The up-migrations of the folder "migrations", sorted by name.
std::span<const common::migrate::EmbeddedFile> migrateFS();

// Applies every pending migration on `conn`, each in a transaction of its own, recording the
// version in "schema_migrations". A database already up to date is success; any other failure
// is returned traced. The connection stays open.
Status Migrate(const Context& ctx, common::sqlitedb::Conn& conn);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::migrate
