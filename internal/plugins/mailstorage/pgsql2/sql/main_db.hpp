// Runners of the statements on a domain's general tables, kept in its main storage database:
// a transaction, a paged list and an insert that gives back the new row's id.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// A time as a statement parameter: RFC 3339 with nanoseconds and its offset.
std::string timeParam(const common::timeutil::Time& t);

// The id that an insert "... returning id" in `tx` gave its row.
Result<int64_t> insertReturningID(const Context& ctx, common::pgdb::Tx& tx, std::string_view statement,
                                  const common::pgdb::Params& args);

// Runs `fn` in a transaction on the domain's main database: committed when `fn` succeeds, rolled
// back otherwise.
Status inMainTx(const Context& ctx, pool::Pool& pools, std::string_view domain,
                const std::function<Status(common::pgdb::Tx&)>& fn);

// Runs a pagedList statement on the domain's main database; its rows, and the number of all.
Result<std::pair<common::pgdb::Rows, int64_t>> queryList(const Context& ctx, pool::Pool& pools,
                                                         std::string_view domain, const std::string& statement,
                                                         const common::pgdb::Params& args);
// The same for a statement assembled with its bound values.
Result<std::pair<common::pgdb::Rows, int64_t>> queryList(const Context& ctx, pool::Pool& pools,
                                                         std::string_view domain,
                                                         const common::dbi::gq::Stmt& statement);

// Runs a statement on the domain's main database; its rows.
Result<common::pgdb::Rows> queryMain(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                     std::string_view statement, const common::pgdb::Params& args);

// Appends each group name to `args` as the next parameter and returns the condition on a grant
// table's row that is one of their group grants, " or (is_group = true and access_to in ($n, ...))";
// "" without groups.
std::string groupGrantFilter(common::pgdb::Params& args, std::span<const std::string> groups);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
