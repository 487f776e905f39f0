#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// Inserts the names of `names` that no flag has yet, each once, with the case of its first place.
// They go in the order of their lower-case form, the order every caller takes the unique index's
// entries in, so that two callers never wait for each other's half.
Status insertFlags(const Context& ctx, pgdb::Querier& q, const gq::Ident& flags, std::span<const std::string> names) {
  gq::Stmt s("insert into ");
  s << flags << "(name) select n from (select distinct on (lower(n)) n from unnest(";
  s.Arg(pgdb::Param::TextArray(names)) << "::text[]) with ordinality as t(n, i) order by lower(n), i) as d "
                                           "order by lower(n) on conflict ((lower(name))) do nothing";
  if (auto r = q.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace

Result<std::vector<std::string>> GetFlags(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                          std::string_view prefix) {
  auto flags = migrate::MboxTable(prefix, "flag");
  if (!flags) return Fail(trace::Trace(flags.error()));
  gq::Stmt s("select name from ");
  s << *flags << " order by name;";
  auto names = getSlice<std::string>(ctx, prefix, pools, domain, s);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

Status CreateDefaultFlags(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix) {
  auto flags = migrate::MboxTable(prefix, "flag");
  if (!flags) return Fail(trace::Trace(flags.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  for (std::string_view name : kDefaultFlags) {
    const std::string one[] = {std::string(name)};
    if (auto st = insertFlags(ctx, **conn, *flags, one); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<std::vector<int64_t>> flagIDs(const Context& ctx, pgdb::Querier& q, std::string_view prefix,
                                     std::span<const std::string> names) {
  if (names.empty()) return std::vector<int64_t>{};
  auto flags = migrate::MboxTable(prefix, "flag");
  if (!flags) return Fail(trace::Trace(flags.error()));
  if (auto st = insertFlags(ctx, q, *flags, names); !st) return Fail(trace::Trace(st.error()));
  gq::Stmt s("select f.id from unnest(");
  s.Arg(pgdb::Param::TextArray(names)) << "::text[]) with ordinality as t(n, i) join " << *flags
                                        << " as f on lower(f.name) = lower(t.n) order by t.i";
  auto rows = q.Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  // A transaction whose snapshot is older than another caller's new flag does not see it.
  if (rows->Size() != names.size()) {
    return Fail(trace::Errorf("{} of {} flags found after their creation", rows->Size(), names.size()));
  }
  std::vector<int64_t> ids;
  ids.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    auto id = row.At<int64_t>(0);
    if (!id) return Fail(trace::Trace(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
