/*
 * Builds and runs the updates that bring a folder's cached figures and its live messages' numbers
 * back in line with the message tables. Each recount first resolves the table names from the
 * prefix, then hands one statement to run, which executes it in the caller's transaction. The
 * folder figures have statement builders of their own, split from the execution, while the
 * renumbering statement is built in place. Folder names travel as bound arguments and table names
 * are written into the text.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace trace = common::trace;

namespace {

// The result of a successful Exec is dropped, so a statement that touches no row, for a missing
// folder or a figure already right, counts as success.
Status run(const Context& ctx, common::pgdb::Tx& tx, const gq::Stmt& s) {
  if (auto r = tx.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// The first unseen number and the unseen count (flagged false), or the \Deleted count (flagged
// true), of the folder named by the first argument: one statement. Each live message of the folder
// is read once with its flag row (a message without one carries no flag), in one aggregate without
// grouping or sorting, so the cost stays one pass over the folder's messages as it grows.
gq::Stmt flagFigures(const MboxTables& t, std::string_view name, bool deleted) {
  // The folder table appears twice because PostgreSQL does not let a lateral subquery in FROM
  // refer to the row being updated: fo feeds the subquery, f is written, and f.id = fo.id ties
  // them together.
  gq::Stmt s("update ");
  s << t.folder << " as f set ";
  if (deleted) s << "deleted_count = res.count";
  else s << "first_unseen_num = res.num, unseen_count = res.count";
  s << " from " << t.folder << " as fo, lateral (select ";
  // An aggregate over no rows still yields one row, with min null, hence the coalesce to 0. With
  // numbers 1 to 4 of which 1 and 3 are seen, num is 2 and count is 2.
  if (!deleted) s << "coalesce(min(m.num), 0) as num, ";
  s << "count(*) as count from " << t.message << " as m left join " << t.messageFlag
    << " as mf on mf.message_id = m.id where m.folder_id = fo.id and m.deleted = false and ";
  if (!deleted) s << "not ";
  // The coalesce turns the null of a missing flag row into false before the "not" is applied; a
  // bare "not null" would drop such a message from the unseen count.
  s << "coalesce(mf.flags @> array[ (select id from " << t.flag << " where lower(name) = lower(";
  s.Arg(deleted ? "\\Deleted" : "\\Seen") << ")) ], false)) as res where fo.name = ";
  s.Arg(name) << " and f.id = fo.id and ";
  if (deleted) s << "f.deleted_count != res.count";
  else s << "(f.first_unseen_num != res.num or f.unseen_count != res.count)";
  return s;
}

}  // namespace

gq::Frag NextUidExpr(const gq::Ident& messages, gq::Name folder) {
  const gq::Sql f = gq::Sql::Quoted(folder);
  // With uid_next 12 and a highest uid of 9 the result is 12; with a highest uid of 15 it is 16. A
  // folder without messages contributes 0 + 1.
  gq::Frag e("greatest(");
  e << f << ".uid_next, (select coalesce(max(nu.uid), 0) + 1 from " << messages << " as nu where nu.folder_id = "
    << f << ".id))";
  return e;
}

gq::Stmt folderNextUidStmt(const MboxTables& t, std::string_view name) {
  const gq::Frag next = NextUidExpr(t.message, "f");
  gq::Stmt s("update ");
  s << t.folder << " as f set uid_next = " << next << " where f.name = ";
  s.Arg(name) << " and f.uid_next < " << next;
  return s;
}

gq::Stmt folderMsgCountStmt(const MboxTables& t, std::string_view name) {
  gq::Stmt s("update ");
  s << t.folder << " as f set msg_count = c.n from " << t.folder << " as fo, lateral (select count(*) as n from "
    << t.message << " as m where m.folder_id = fo.id and m.deleted = false) as c where fo.name = ";
  s.Arg(name) << " and f.id = fo.id and f.msg_count != c.n";
  return s;
}

gq::Stmt folderUnseenStmt(const MboxTables& t, std::string_view name) { return flagFigures(t, name, false); }

gq::Stmt folderDeletedStmt(const MboxTables& t, std::string_view name) { return flagFigures(t, name, true); }

Status recalculateFolderNextUid(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  if (auto st = run(ctx, tx, folderNextUidStmt(*t, name)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status recalculateMessageNums(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                              std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  // Live ids 10, 14 and 20 numbered 1, 3 and 4 become 1, 2 and 3, and the last condition leaves
  // the first row unwritten.
  gq::Stmt s("with id_num as (select id, (row_number() over (order by id))::bigint as num from ");
  s << t->message << " where folder_id in (select id from " << t->folder << " where name = ";
  s.Arg(name) << ") and deleted = false) update " << t->message
              << " as m set num = fun.num from id_num as fun where m.id = fun.id and m.num != fun.num";
  if (auto st = run(ctx, tx, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status recalculateFolderMsgCount(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                 std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  if (auto st = run(ctx, tx, folderMsgCountStmt(*t, name)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Reads the num column for first_unseen_num, so after a change to the numbering
// recalculateMessageNums has to run first.
Status RecalculateFolderUnseen(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                               std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  if (auto st = run(ctx, tx, folderUnseenStmt(*t, name)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status RecalculateFolderDeleted(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix,
                                std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  if (auto st = run(ctx, tx, folderDeletedStmt(*t, name)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
