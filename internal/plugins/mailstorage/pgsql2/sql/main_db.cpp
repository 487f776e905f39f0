/*
 * Runs SQL against a domain's main storage database and hands failures back with a trace added.
 * Reads go through queryMain: it asks the pools for the domain with an empty prefix and runs the
 * statement, and queryList then takes the total out of the rows it got. Writes go through
 * inMainTx, whose callback can use insertReturningID on the open transaction.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

std::string timeParam(const common::timeutil::Time& t) { return t.FormatRFC3339Nano(); }

Result<int64_t> insertReturningID(const Context& ctx, pgdb::Tx& tx, std::string_view statement,
                                  const pgdb::Params& args) {
  auto ids = common::dbi::pgpool::Slice<int64_t>(tx).Query(ctx, statement, args);
  if (!ids) return Fail(trace::Trace(ids.error()));
  // An insert fed by a select can succeed and add no row, so an empty answer becomes
  // pgdb::ErrNoRows instead of a read past the end.
  if (ids->empty()) return Fail(trace::Trace(pgdb::ErrNoRows));
  return ids->front();
}

Status inMainTx(const Context& ctx, pool::Pool& pools, std::string_view domain,
                const std::function<Status(pgdb::Tx&)>& fn) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = pgdb::InTx(ctx, **conn, fn); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<pgdb::Rows> queryMain(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             std::string_view statement, const pgdb::Params& args) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx, statement, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  return std::move(*rows);
}

Result<std::pair<pgdb::Rows, int64_t>> queryList(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                 const std::string& statement, const pgdb::Params& args) {
  auto rows = queryMain(ctx, pools, domain, statement, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  // The total is read while the rows are still here; the return below moves them out.
  auto total = listTotal(*rows);
  if (!total) return Fail(trace::Trace(total.error()));
  return std::pair{std::move(*rows), *total};
}

Result<std::pair<pgdb::Rows, int64_t>> queryList(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                 const common::dbi::gq::Stmt& statement) {
  auto list = queryList(ctx, pools, domain, statement.Text(), statement.Params());
  if (!list) return Fail(trace::Trace(list.error()));
  return list;
}

std::string groupGrantFilter(pgdb::Params& args, std::span<const std::string> groups) {
  // PostgreSQL rejects an empty "in ()", so without groups there is no condition.
  if (groups.empty()) return "";
  std::string placeholders;
  for (const auto& g : groups) {
    // The name is appended before its number is taken, because parameters count from 1. With two
    // values already in args, groups a and b become $3 and $4.
    args.emplace_back(g);
    if (!placeholders.empty()) placeholders += ", ";
    fmt::format_to(std::back_inserter(placeholders), "${}", args.size());
  }
  return fmt::format(" or (is_group = true and access_to in ({}))", placeholders);
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
