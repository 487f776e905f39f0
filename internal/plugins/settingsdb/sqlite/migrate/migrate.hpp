// The schema of the SQLite settings store: its five migrations, embedded at build time, and the
// function that brings a database file up to date with them.
#pragma once

#include <span>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::settingsdb::sqlite::migrate {

// The up-migrations of the folder "migrations", sorted by name.
std::span<const common::migrate::EmbeddedFile> migrateFS();

// Applies every pending migration to the database file at `dbPath` (a plain path, not a URI),
// on a connection of its own that is closed before it returns. A database already up to date is
// success; any other failure is returned traced.
Status Migrate(const Context& ctx, std::string_view dbPath);

// Fails unless the database on `conn` is at the last migration and not dirty; reads only.
Status CheckCurrent(const Context& ctx, common::sqlitedb::Conn& conn);

// Fails unless the database on `conn` has completed at least migration `needed` and none beyond
// the last one known here; reads only. The message names the version found and the one needed:
// "is at schema version 1 (left unfinished by a failed upgrade), older than version 2 ...",
// "has no schema version, ...", "is at schema version 9, newer than version 5 ...".
Status CheckAtLeast(const Context& ctx, common::sqlitedb::Conn& conn, int64_t needed);

}  // namespace vesk::plugins::settingsdb::sqlite::migrate
