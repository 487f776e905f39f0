// The schema of the PostgreSQL mail storage: the general migration set, applied to every storage
// database of a domain on connect, and the per-mailbox set, rendered with the mailbox's table
// prefix and applied once per prefix and process.
#pragma once

#include <span>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2::migrate {

// The files of "migrations/general" and "migrations/per_user", sorted by name (generated at
// build time).
std::span<const common::migrate::EmbeddedFile> generalMigrFS();
std::span<const common::migrate::EmbeddedFile> perUserMigrFS();

// The table prefix of a domain's shared folders, in its main storage database; no mailbox has it.
inline constexpr std::string_view kSharedFolderPrefix = "sh_fol";

// A prefix that is neither 40 lower-case hexadecimal digits nor "sh_fol"; nothing was run.
extern const Error ErrBadPrefix;

// Whether `prefix` may name a mailbox's tables: 40 lower-case hexadecimal digits, or "sh_fol".
bool ValidPrefix(std::string_view prefix);

// The table `table` of the mailbox `prefix`, "<prefix>_<table>", as a checked identifier that
// renders quoted. Fails with ErrBadPrefix for a prefix that ValidPrefix refuses (and for a table
// name that is no plain identifier), so no outside text reaches a statement.
Result<common::dbi::gq::Ident> MboxTable(std::string_view prefix, std::string_view table);

// Applies every pending general migration through `pool`, version kept in "schema_migrations".
// No lock of its own and no memory: the runner's check is the whole cost once current. The pool
// stays open.
Status GeneralMigrate(const Context& ctx, common::pgdb::Pool& pool);

// Brings the tables of the mailbox `prefix` up to date, version kept in
// "<prefix>_schema_migrations". Calls for one prefix wait for each other; once a call succeeded,
// later ones return at once until the prefix is forgotten (migratedState().DeleteMigrated).
// A failure leaves the prefix unmarked, so the next call tries again.
Status MboxMigrate(const Context& ctx, common::pgdb::Pool& pool, std::string_view prefix);

// Runs every down migration of the mailbox `prefix` (dropping its tables, messages included),
// forgets the prefix and drops its version table. A prefix never migrated succeeds.
Status MboxUnMigrate(const Context& ctx, common::pgdb::Pool& pool, std::string_view prefix);

}  // namespace vesk::plugins::mailstorage::pgsql2::migrate
