/*
 * Keeps the grants of one mailbox in that mailbox's own table, whose name is built from the
 * mailbox prefix. Each call resolves the table name first, then puts together a statement in which
 * the table and fixed fragments are text while grantees, types, times and search patterns are
 * bound as parameters. The check and the list take a connection from the pool themselves, and the
 * insert and the delete go through ExecQuery. Nothing is remembered between calls, and errors go
 * back to the caller with a trace added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/delegated_access.hpp"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// A prefix that MboxTable turns down ends the call here, before a connection is asked for.
Result<gq::Ident> grantsTable(std::string_view prefix) {
  auto table = migrate::MboxTable(prefix, "mailbox_shared_access");
  if (!table) return Fail(trace::Trace(table.error()));
  return std::move(*table);
}

}  // namespace

Result<bool> CheckMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                      std::string_view prefix, std::span<const std::string> accessTo) {
  // "in ()" is a syntax error: nobody named holds no grant.
  if (accessTo.empty()) return false;
  auto table = grantsTable(prefix);
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("select count(1) from ");
  s << *table << " where access_to in (";
  // The comma goes before each name but the first, so three names give three bound arguments and
  // two commas.
  for (size_t i = 0; i < accessTo.size(); ++i) {
    if (i > 0) s << ",";
    s.Arg(accessTo[i]);
  }
  s << ")";
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto count = oneValue<int64_t>(ctx, **conn, s.Text(), s.Params());
  if (!count) return Fail(trace::Trace(count.error()));
  // The type is not part of the condition, so a grant of whatever type counts, and several of the
  // names may match at once.
  return *count > 0;
}

Result<std::pair<std::vector<std::string>, int64_t>> MailboxSharedAccessList(const Context& ctx, pool::Pool& pools,
                                                                            std::string_view domain,
                                                                            std::string_view prefix,
                                                                            std::string_view type,
                                                                            const types::Pagination& page) {
  auto table = grantsTable(prefix);
  if (!table) return Fail(trace::Trace(table.error()));
  // The numbers in the text follow the order of this list: the type is $1, and the pattern, when
  // there is one, $2.
  pgdb::Params args{type};
  std::string filter;
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    filter = " and access_to ilike $2";
  }
  // Grants made in the same microsecond keep one order from page to page.
  const std::string rows = fmt::format(
      "select access_to, created_at from {} where type = $1{} order by created_at desc, access_to", table->Text(),
      filter);
  // This order repeats the one inside the select; change both together, or the pages no longer
  // follow the listing.
  const std::string statement = pagedList(rows, page, "", "created_at desc, access_to");
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto result = (*conn)->Query(ctx, statement, args);
  if (!result) return Fail(trace::Trace(result.error()));
  // The total is taken from the rows of the page itself, which is why a page without rows reports
  // 0.
  auto total = listTotal(*result);
  if (!total) return Fail(trace::Trace(total.error()));
  std::vector<std::string> grantees;
  grantees.reserve(result->Size());
  for (const pgdb::Row row : *result) {
    // pagedList puts one column ahead of the selected ones, so access_to, the first in the select,
    // is read at index 1.
    auto v = row.At<std::string>(1);
    if (!v) return Fail(trace::Trace(v.error()));
    grantees.push_back(std::move(*v));
  }
  return std::pair{std::move(grantees), *total};
}

Status AddMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                              std::string_view accessTo, std::string_view type, const common::timeutil::Time& now) {
  auto table = grantsTable(prefix);
  if (!table) return Fail(trace::Trace(table.error()));
  // An insert skipped on a conflict is still a success, so the caller cannot tell a new grant from
  // one that was kept.
  auto st = ExecQuery(ctx, prefix, pools, domain,
                      fmt::format("insert into {}(access_to, type, created_at) values($1, $2, $3) on conflict do nothing",
                                  table->Text()),
                      {accessTo, type, timeParam(now)});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status DeleteMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                 std::string_view prefix, std::string_view accessTo, std::string_view type,
                                 std::string_view search) {
  auto table = grantsTable(prefix);
  if (!table) return Fail(trace::Trace(table.error()));
  pgdb::Params args{type};
  std::string which;
  // Address and search are alternatives, so either one is $2. With both empty nothing is added and
  // the statement removes the whole type, so a caller must not pass an empty address when it means
  // one grantee.
  if (!accessTo.empty()) {
    args.emplace_back(accessTo);
    which = " and access_to = $2";
  } else if (!search.empty()) {
    args.emplace_back(containsPattern(search));
    which = " and access_to ilike $2";
  }
  auto st = ExecQuery(ctx, prefix, pools, domain,
                      fmt::format("delete from {} where type = $1{}", table->Text(), which), args);
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
