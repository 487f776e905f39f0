// Statement pieces the user, group and redirect SQL share: conditions, the transaction on a
// source's pool, stamped row updates, deletes by id, and the address rows of one owner (main
// address and alternates in "emails").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/dbi/dt/dt.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

namespace dt = common::dbi::dt;
namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;

namespace detail {

// "<col> = $n" with `value` bound.
gq::Frag Eq(const gq::Col& col, pgdb::Param value);

// Runs `fn` in one transaction on the source's pool: committed when it succeeds, rolled back
// otherwise.
Status InSourceTx(const Context& ctx, Registry& registry, std::string_view sourceID,
                  const std::function<Status(pgdb::Tx&)>& fn);

// Runs one statement on the source's pool.
Status ExecOnSource(const Context& ctx, Registry& registry, std::string_view sourceID, const gq::Stmt& stmt);

// Deletes the row of `table` whose `idColumn` is `id`, on the source's pool; no such row is no
// error.
Status DeleteByID(const Context& ctx, Registry& registry, std::string_view sourceID, const gq::Table& table,
                  const gq::Col& idColumn, std::string_view id);

// The columns an edit changes, written together with "updated_at = now()" in one update.
class RowChanges {
public:
  void Set(const gq::Col& column, pgdb::Param value);
  // Updates the row of `table` whose `idColumn` is `id`; nothing when no column was set.
  Status Apply(const Context& ctx, pgdb::Querier& q, const gq::Table& table, const gq::Col& updatedAt,
               const gq::Col& idColumn, std::string_view id) const;

private:
  gq::Frag sets_;
  bool changed_ = false;
};

// The single text column of the first row; pgdb::ErrNoRows when there is none.
Result<std::string> OneText(const Context& ctx, pgdb::Querier& q, const gq::Stmt& stmt);

// The owner's address rows in one insert: `mainEmail` (when not null) as the main address, then
// `alternates` in order. `owner` is the owner's column of emails (user_id, group_id, ...).
Status InsertEmails(const Context& ctx, pgdb::Querier& q, const gq::Col& owner, std::string_view ownerID,
                    const std::string* mainEmail, const std::vector<std::string>& alternates);

// Brings the owner's addresses to `mainEmail` and `alternates`: reads the stored ones (no main
// address: ErrNoRows), rewrites the main address when it differs, then deletes the alternates
// no longer listed and inserts the new ones. With `printRemoval` the delete is first written to
// standard output: its statement, a blank and its arguments in list notation.
Status EditEmails(const Context& ctx, pgdb::Tx& tx, const gq::Col& owner, std::string_view ownerID,
                  const std::string& mainEmail, const std::vector<std::string>& alternates, bool printRemoval);

// Calls `fn` with each owner among `ids` that has alternates and its alternates, as the server
// aggregated them: one statement for any number of owners.
Status EachOwnersAlternates(const Context& ctx, pgdb::Querier& q, const gq::Col& owner,
                            const std::vector<std::string>& ids,
                            const std::function<void(const std::string& id, std::vector<std::string> emails)>& fn);

// The main address of the owner, read in `tx`; ErrNoRows when there is none.
Result<std::string> StoredMainEmail(const Context& ctx, pgdb::Querier& q, const gq::Col& owner,
                                    std::string_view ownerID);

// Rewrites the owner's main address from `stored` to `wanted` when they differ.
Status RewriteMainEmail(const Context& ctx, pgdb::Querier& q, const gq::Col& owner, std::string_view ownerID,
                        const std::string& stored, const std::string& wanted);

}  // namespace detail

using detail::Eq;

}  // namespace vesk::plugins::userdb::pgsql::sql
