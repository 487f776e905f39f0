#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace trace = common::trace;

namespace {

Status run(const Context& ctx, common::pgdb::Tx& tx, const gq::Stmt& s) {
  if (auto r = tx.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// The first unseen number and the unseen count (flagged false), or the \Deleted count (flagged
// true), of the folder named by the first argument: one statement.
gq::Stmt flagFigures(const MboxTables& t, std::string_view name, bool deleted) {
  gq::Stmt s("with folder as (select id from ");
  s << t.folder << " where name = ";
  s.Arg(name) << "), flagged as (select m.id from " << t.message << " as m join " << t.messageFlag
              << " as mf on mf.message_id = m.id where m.folder_id in (table folder) and m.deleted = false "
                 "and mf.flags @> array[ (select id from "
              << t.flag << " where lower(name) = lower(";
  s.Arg(deleted ? "\\Deleted" : "\\Seen") << ")) ]), res as (select fo.id as folder_id, ";
  if (deleted) {
    s << "coalesce(count(m.num) filter ( where s.id is not null ), 0) as count";
  } else {
    s << "coalesce(min(m.num) filter ( where s.id is null ), 0) as num, "
         "coalesce(count(m.num) filter ( where s.id is null ), 0) as count";
  }
  s << " from folder as fo left join " << t.message
    << " as m on m.folder_id = fo.id and m.deleted = false left join flagged as s on s.id = m.id "
       "group by fo.id) update "
    << t.folder << " as f set ";
  if (deleted) {
    s << "deleted_count = res.count from res where f.id = res.folder_id and f.deleted_count != res.count";
  } else {
    s << "first_unseen_num = res.num, unseen_count = res.count from res where f.id = res.folder_id "
         "and (f.first_unseen_num != res.num or f.unseen_count != res.count)";
  }
  return s;
}

}  // namespace

gq::Frag NextUidExpr(const gq::Ident& messages, gq::Name folder) {
  const gq::Sql f = gq::Sql::Quoted(folder);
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
  s << t.folder << " as f set msg_count = c.n from (select fo.id, coalesce(count(m.id), 0) as n from " << t.folder
    << " as fo left join " << t.message << " as m on m.folder_id = fo.id and m.deleted = false where fo.name = ";
  s.Arg(name) << " group by fo.id) as c where f.id = c.id and f.msg_count != c.n";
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
