/*
 * Lists and creates the flags of a mailbox prefix and turns flag names into ids. The table name
 * comes from migrate::MboxTable, whose failure ends a call before a statement runs. Names become
 * ids in two statements that must run in order: the first adds the missing names, the second reads
 * one id for each name given. flagIDs runs both on the caller's Querier and has flagIDsFromRows
 * check the rows.
 */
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
gq::Stmt insertFlagsStmt(const gq::Ident& flags, std::span<const std::string> names) {
  gq::Stmt s("insert into ");
  // For {"b", "A", "a"} the inner select keeps A (place 2, before a) and b, and the outer order
  // inserts A, then b. A name stored in another case conflicts and keeps its stored spelling.
  s << flags << "(name) select n from (select distinct on (lower(n)) n from unnest(";
  s.Arg(pgdb::Param::TextArray(names)) << "::text[]) with ordinality as t(n, i) order by lower(n), i) as d "
                                           "order by lower(n) on conflict ((lower(name))) do nothing";
  return s;
}

Status insertFlags(const Context& ctx, pgdb::Querier& q, const gq::Ident& flags, std::span<const std::string> names) {
  const gq::Stmt s = insertFlagsStmt(flags, names);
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
  // Each name is a statement of its own, so a failure can leave the earlier ones created. Calling
  // again is harmless, as existing names are skipped.
  for (std::string_view name : kDefaultFlags) {
    const std::string one[] = {std::string(name)};
    if (auto st = insertFlags(ctx, **conn, *flags, one); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<std::vector<gq::Stmt>> flagIDsStmts(std::string_view prefix, std::span<const std::string> names) {
  std::vector<gq::Stmt> out;
  // No names give no statements; a caller must test for this before it takes the first and second.
  if (names.empty()) return out;
  auto flags = migrate::MboxTable(prefix, "flag");
  if (!flags) return Fail(trace::Trace(flags.error()));
  out.push_back(insertFlagsStmt(*flags, names));
  // The join starts from the given names, so {"A", "a"} yields the same id twice, in the order of
  // the names.
  gq::Stmt s("select f.id from unnest(");
  s.Arg(pgdb::Param::TextArray(names)) << "::text[]) with ordinality as t(n, i) join " << *flags
                                        << " as f on lower(f.name) = lower(t.n) order by t.i";
  out.push_back(std::move(s));
  return out;
}

Result<std::vector<int64_t>> flagIDsFromRows(const pgdb::Rows& rows, size_t count) {
  // A transaction whose snapshot is older than another caller's new flag does not see it.
  if (rows.Size() != count) {
    // Ids belong to names by place only; with a row missing, the later ids would shift to the
    // wrong names.
    return Fail(trace::Errorf("{} of {} flags found after their creation", rows.Size(), count));
  }
  std::vector<int64_t> ids;
  ids.reserve(rows.Size());
  for (const pgdb::Row row : rows) {
    auto id = row.At<int64_t>(0);
    if (!id) return Fail(trace::Trace(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<int64_t>> flagIDs(const Context& ctx, pgdb::Querier& q, std::string_view prefix,
                                     std::span<const std::string> names) {
  auto stmts = flagIDsStmts(prefix, names);
  if (!stmts) return Fail(trace::Trace(stmts.error()));
  if (stmts->empty()) return std::vector<int64_t>{};
  // The insert goes first because the join leaves out a name that has no row yet.
  if (auto r = q.Exec(ctx, (*stmts)[0].Text(), (*stmts)[0].Params()); !r) return Fail(trace::Trace(r.error()));
  auto rows = q.Query(ctx, (*stmts)[1].Text(), (*stmts)[1].Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto ids = flagIDsFromRows(*rows, names.size());
  if (!ids) return Fail(trace::Trace(ids.error()));
  return ids;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
