// Renaming a mailbox (every table, index, constraint, function and procedure of its prefix, and
// its address in the general tables) and a whole mail domain (every mailbox, and the domain's own
// rows in the general tables).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The new prefix already owns objects (the new address is the mailbox's own or another
// registered mailbox's); nothing was renamed.
extern const Error ErrRenameArtefacts;

// The objects of one mailbox prefix in the current schema of its storage database, found in the
// catalogue.
struct renameData {
  std::vector<std::string> TablesToRename;
  std::vector<std::string> IndexesToRename;
  std::map<std::string, std::string> FunctionsToRename;   // name → pg_get_functiondef text
  std::map<std::string, std::string> ProceduresToRename;  // name → pg_get_functiondef text
  std::map<std::string, std::string> ConstraintsToRename; // constraint → its table

  bool Empty() const {
    return TablesToRename.empty() && IndexesToRename.empty() && FunctionsToRename.empty() &&
           ProceduresToRename.empty() && ConstraintsToRename.empty();
  }
  friend bool operator==(const renameData&, const renameData&) = default;
};

// Called last inside RenameDomain's transaction; its error rolls the domain's rows back.
using RenameFinishFunc = std::function<Status()>;

// The objects of `prefix` (a mailbox prefix: 40 lower-case hexadecimal digits, else
// migrate::ErrBadPrefix) on the storage that holds it. A prefix without a registry row in the
// domain has nothing: an empty result, no error.
Result<renameData> getMailboxRenameData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        std::string_view prefix);

// The objects of `prefix` in the current schema that `q` reaches.
Result<renameData> readRenameData(const Context& ctx, common::pgdb::Querier& q, std::string_view prefix);

// Renames every object of `data` from `oldPrefix` to `newPrefix` inside `tx`: constraints, tables,
// indexes not renamed with their constraint, then functions and procedures, re-created from their
// rewritten definitions so that their bodies name the renamed tables. Owned sequences keep their
// names. The first failure, traced.
Status renameUserTables(const Context& ctx, common::pgdb::Querier& tx, std::string_view oldPrefix,
                        std::string_view newPrefix, const renameData& data);

// `data` as it stands after renameUserTables from `oldPrefix` to `newPrefix`: what renames it back.
renameData renamedData(const renameData& data, std::string_view oldPrefix, std::string_view newPrefix);

// The domain's registry rows: prefix → address.
Result<std::map<std::string, std::string>> getMailboxesData(const Context& ctx, pool::Pool& pools,
                                                            std::string_view domain);

// Gives the mailbox `oldEmail` (prefix `oldPrefix`) the address `newEmail` (prefix `newPrefix`):
// its objects, its registry row and the general tables that name the old address exactly. A
// mailbox on an extra storage database is renamed there first and renamed back when the main
// transaction fails. After the commit the old prefix leaves `inboxDefaultsCache` and the
// process's record of migrated prefixes.
Status RenameMailbox(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view oldEmail,
                     std::string_view newEmail, std::string_view oldPrefix, std::string_view newPrefix,
                     lapsekeep::Cache<bool>& inboxDefaultsCache);

// Moves every mailbox of `oldDomain` to `newDomain` (local part lower-cased, new domain as given)
// and the old domain's rows of the general tables to the new one: addresses are rewritten only
// after their last "@", only where that part is the old domain (letter case ignored), and only on
// rows of the old domain. `finishCb` runs last inside the main transaction. On any failure the
// main transaction rolls back and the mailboxes renamed on extra databases are renamed back.
Status RenameDomain(const Context& ctx, pool::Pool& pools, std::string_view oldDomain, std::string_view newDomain,
                    const RenameFinishFunc& finishCb, lapsekeep::Cache<bool>& inboxDefaultsCache);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
