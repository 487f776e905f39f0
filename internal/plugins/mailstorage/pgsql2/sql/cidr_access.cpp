/*
 * Keeps named pools of IP ranges per domain and the policies that tie a group to some of those
 * pools. A policy is stored as one row for each pool of the group, so writing one replaces the
 * group's rows in a transaction and reading gathers them into one policy again. The pools hold
 * their ranges as a JSON list in one column, which the readers decode. The domain goes to the
 * database helpers and is repeated as a condition in the statements, so an id alone does not reach
 * another domain's pool.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/cidr_access.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/json_column.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

// Adding a name that the domain already has replaces that pool's ranges and keeps its row, so its
// id and the policies that point to it stay valid. The pool's ID is not read here, and the new id
// is not handed back.
Status AddCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain,
                         const types::CIDRAccessPool& pool) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "insert into cidr_access_pools(name, domain, ips) values($1, $2, $3) "
                      "on conflict (name, domain) do update set ips = EXCLUDED.ips",
                      {pool.Name, domain, stringsJSON(pool.IPs)});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Only the ranges change; a different name in `pool` is ignored. An id that belongs to another
// domain matches no row.
Status UpdateCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain,
                            const types::CIDRAccessPool& pool) {
  auto st = ExecQuery(ctx, "", pools, domain, "update cidr_access_pools set ips = $1 where id = $2 and domain = $3",
                      {stringsJSON(pool.IPs), pool.ID, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status DeleteCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from cidr_access_pools where id = $1 and domain = $2",
                      {id, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::pair<std::vector<types::CIDRAccessPool>, int64_t>> GetCIDRAccessPools(const Context& ctx,
                                                                                  pool::Pool& pools,
                                                                                  std::string_view domain,
                                                                                  const types::Pagination& page) {
  pgdb::Params args{domain};
  std::string filter;
  // The search value becomes $2 because the domain is already $1. The argument and the filter text
  // have to be added together, or the statement and its parameters no longer fit.
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    filter = " and name ilike $2";
  }
  // The id settles the order of pools created at the same moment; without it they could swap
  // places between two pages. The same order is given to pagedList below, and the two should be
  // changed together.
  const std::string rows = fmt::format(
      "select id, name, domain, ips, created_at from cidr_access_pools where domain = $1{} "
      "order by created_at desc, id desc",
      filter);
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, "", "created_at desc, id desc"), args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::CIDRAccessPool> out;
  out.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::CIDRAccessPool p;
    std::optional<std::string> ips;
    // Reading starts at column 1, as column 0 holds the total. The creation time is selected for
    // the ordering only and is not read.
    if (auto st = readColumns(row, 1, p.ID, p.Name, p.Domain, ips); !st) return Fail(trace::Trace(st.error()));
    auto decoded = jsonStrings(ips);
    if (!decoded) return Fail(trace::Trace(decoded.error()));
    p.IPs = std::move(*decoded);
    out.push_back(std::move(p));
  }
  return std::pair{std::move(out), list->second};
}

// Replaces the whole set of pools of the group; pools that the policy does not list are dropped
// from it.
Status AddCIDRAccessPolicy(const Context& ctx, pool::Pool& pools, std::string_view domain,
                           const types::CIDRAccessPolicy& policy) {
  // An empty list would leave "values" without a row, which is not valid SQL. Removing a policy is
  // the work of DeleteCIDRAccessPolicy.
  if (policy.Pools.empty()) return Fail(trace::Error("an IP access policy needs at least one pool"));
  pgdb::Params args;
  std::string groups;
  for (const auto& p : policy.Pools) {
    if (!groups.empty()) groups += ",";
    // The numbers are taken before the three arguments are added, so they match their positions:
    // two pools give "($1,$2,$3),($4,$5,$6)".
    fmt::format_to(std::back_inserter(groups), "(${},${},${})", args.size() + 1, args.size() + 2, args.size() + 3);
    args.emplace_back(domain);
    args.emplace_back(policy.GroupName);
    args.emplace_back(p.ID);
  }
  // A pool of another domain is refused like an unknown one: the insert takes only the pools that
  // the domain has, and a count short of the list rolls the replacement back.
  const std::string insert = fmt::format(
      "insert into cidr_access_policy(domain, group_name, pool_id) "
      "select v.domain, v.group_name, v.pool_id::bigint from (values {}) as v(domain, group_name, pool_id) "
      "join cidr_access_pools pl on pl.id = v.pool_id::bigint and pl.domain = v.domain",
      groups);
  // The old rows must go before the new ones are written, and both happen in one transaction, so a
  // failed insert does not leave the group without its policy.
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "delete from cidr_access_policy where domain = $1 and group_name = $2",
                         {domain, policy.GroupName});
        !r) {
      return Fail(trace::Trace(r.error()));
    }
    auto inserted = tx.Exec(ctx, insert, args);
    if (!inserted) return Fail(trace::Trace(inserted.error()));
    // If three pools are listed and one belongs to another domain, the join inserts two rows; 2 is
    // not 3, so the call fails and the group keeps its former pools.
    if (*inserted != static_cast<int64_t>(policy.Pools.size())) {
      return Fail(trace::Error("an IP access policy names a pool that the domain does not have"));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status DeleteCIDRAccessPolicy(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view group) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from cidr_access_policy where domain = $1 and group_name = $2",
                      {domain, group});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::pair<std::vector<types::CIDRAccessPolicy>, int64_t>> GetCIDRAccessPolicyList(
    const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Pagination& page) {
  pgdb::Params args{domain};
  std::string filter;
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    filter = " and group_name ilike $2";
  }
  std::string paging;
  // Page 0 means no limit. Page 3 of size 10 becomes "limit 10 offset 20".
  if (page.PageNum > 0) paging = fmt::format(" limit {} offset {}", page.PageSize, page.PageSize * (page.PageNum - 1));
  // The limit applies to the distinct groups before the pools are joined, so a page counts
  // policies and not rows: two groups with three pools each fill a page of 2 with six rows. The
  // total likewise counts the groups that match the search.
  const std::string statement = fmt::format(
      "with groups as (select distinct group_name, domain from cidr_access_policy where domain = $1{} "
      "order by group_name asc), "
      "with_pagi as (select * from groups order by group_name asc{}) "
      "select (select count(*) from groups), wp.group_name, pl.id, pl.name from with_pagi wp "
      "join cidr_access_policy p on p.domain = wp.domain and p.group_name = wp.group_name "
      "join cidr_access_pools pl on pl.id = p.pool_id and pl.domain = p.domain "
      "order by wp.group_name asc, pl.id asc",
      filter, paging);
  auto list = queryList(ctx, pools, domain, statement, args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::CIDRAccessPolicy> out;
  for (const pgdb::Row row : list->first) {
    std::string group;
    types::CIDRAccessPool p;
    if (auto st = readColumns(row, 1, group, p.ID, p.Name); !st) return Fail(trace::Trace(st.error()));
    // Rows of one group are merged into a single policy, created at its first row. Its pools carry
    // only their id and name.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.GroupName == group; });
    if (it == out.end()) it = out.insert(out.end(), types::CIDRAccessPolicy{.GroupName = group, .Pools = {}});
    it->Pools.push_back(std::move(p));
  }
  // This orders the policies within the page by plain string comparison; which groups are on the
  // page was already decided by the database's own ordering.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.GroupName < b.GroupName; });
  return std::pair{std::move(out), list->second};
}

Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx, pool::Pool& pools, std::string_view domain) {
  auto groups = getSlice<std::string>(ctx, "", pools, domain,
                                      "select distinct group_name from cidr_access_policy where domain = $1", {domain});
  if (!groups) return Fail(trace::Trace(groups.error()));
  return std::move(*groups);
}

// Merges the ranges of each group's pools, in the order of the pool ids and without repeats: a
// pool with A and B followed by one with B and C gives A, B, C.
Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(const Context& ctx, pool::Pool& pools,
                                                                             std::string_view domain) {
  auto rows = queryMain(ctx, pools, domain,
                        "select group_name, ips from cidr_access_policy p "
                        "join cidr_access_pools pl on p.pool_id = pl.id and pl.domain = p.domain "
                        "where p.domain = $1 order by pl.id",
                        {domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::map<std::string, std::vector<std::string>> out;
  for (const pgdb::Row row : *rows) {
    std::string group;
    std::optional<std::string> ips;
    if (auto st = readColumns(row, 0, group, ips); !st) return Fail(trace::Trace(st.error()));
    auto texts = jsonStrings(ips);
    if (!texts) return Fail(trace::Trace(texts.error()));
    // The entry is created even when the pool has no ranges, so a group with a policy but no
    // ranges maps to an empty list, while a group without a policy is absent.
    auto& list = out[group];
    for (auto& t : *texts) {
      // Ranges are compared as text, so two spellings of the same range both stay.
      if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
