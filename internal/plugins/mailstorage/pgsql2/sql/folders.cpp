/*
 * Builds and runs the SQL behind the folders of one mailbox. The plain operations get their table
 * name from the prefix, which refuses a bad one before a connection is fetched, and then send one
 * or two statements through the domain's pool. Expunge and truncation instead hold one connection
 * and work in transactions that run in a fixed order: lock the folder row, change the message
 * rows, then bring the folder's stored figures back in line. Both can either delete rows or mark
 * them deleted = true; RemoveDeletedMessages is the later step that removes marked rows for good.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"

#include <algorithm>
#include <limits>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// The folder's renumbering and recounts after its messages changed, in the order the figures
// depend on each other.
Status recountAfterRemoval(const Context& ctx, pgdb::Tx& tx, std::string_view prefix, std::string_view name) {
  // Numbers come first because the folder stores its first unseen message by number. With messages
  // 1 to 6, of which 2, 4 and 5 go, message 3 becomes number 2; an unseen recount done before the
  // renumbering would store 3.
  if (auto st = recalculateMessageNums(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
  if (auto st = recalculateFolderMsgCount(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
  if (auto st = RecalculateFolderUnseen(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
  if (auto st = RecalculateFolderDeleted(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Converts ids for a bigint[] parameter. One id above the int64 maximum, such as
// 9223372036854775808, fails the whole list, since a plain cast would turn it into a negative id
// and let the statement run on a wrong value.
Result<std::vector<int64_t>> signedIds(std::span<const uint64_t> ids) {
  std::vector<int64_t> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(trace::Errorf("{} is no message id", id));
    }
    out.push_back(static_cast<int64_t>(id));
  }
  return out;
}

}  // namespace

// The existence test is part of the insert itself, so one statement inside the caller's
// transaction does it all. The name is bound twice, once as the value and once for the test. When
// the folder exists the select yields no row, nothing is inserted, and the call still succeeds.
Status addFolderTx(const Context& ctx, pgdb::Tx& tx, std::string_view prefix, std::string_view name, bool hide) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("insert into ");
  s << *table << "(name, hide) select ";
  s.Arg(name) << "::text, ";
  s.Arg(hide) << "::boolean where not exists(select 1 from " << *table << " where name = ";
  s.Arg(name) << ")";
  if (auto r = tx.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// The selected row is of no interest, only its lock, so the result is checked for failure and then
// dropped. This must be the first statement on the folder in a transaction: figures read before
// the lock is held could be out of date by the time they are written.
Status lockFolderTx(const Context& ctx, pgdb::Tx& tx, std::string_view prefix, std::string_view name) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("select 1 from ");
  s << *table << " where name = ";
  s.Arg(name) << " for update";
  if (auto r = tx.Exec(ctx, s.Text(), s.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Status AddFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::string_view name, bool hide) {
  // A folder that already exists costs one read and no write.
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt count("select count(1) from ");
  count << *table << " where name = ";
  count.Arg(name);
  auto n = getOneUint(ctx, prefix, pools, domain, count);
  if (!n) return Fail(trace::Trace(n.error()));
  if (*n > 0) return {};
  gq::Stmt insert("insert into ");
  insert << *table << "(name, hide) values (";
  insert.Arg(name) << "::text, ";
  // Another caller may add the name between the count above and this insert. The conflict clause
  // turns that case into a success that leaves the other caller's row, and its hide value, alone.
  insert.Arg(hide) << "::boolean) on conflict (name) do nothing";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, insert); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Deletes just the folder row. No statement here touches messages or subscriptions, so their
// removal along with the folder rests on how the tables refer to it.
Status DeleteFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                    std::string_view name) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("delete from ");
  s << *table << " where name = ";
  s.Arg(name) << ";";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<std::string>> GetFolderNames(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                std::string_view prefix, std::string_view excludeRecovery) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("select name from ");
  s << *table << " where name != ";
  s.Arg("INBOX") << " and hide = false";
  if (!excludeRecovery.empty()) {
    s << " and name != ";
    s.Arg(excludeRecovery);
  }
  s << " order by name;";
  auto names = getSlice<std::string>(ctx, prefix, pools, domain, s);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

// Writes the name column and nothing else, so rows that point to the folder by its id follow the
// rename without a statement of their own.
Status RenameFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                    std::string_view from, std::string_view to) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("update ");
  s << *table << " set name = ";
  s.Arg(to) << " where name = ";
  s.Arg(from) << ";";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<uint64_t> GetUidValidity(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view name) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  gq::Stmt s("select uidvalidity from ");
  s << *table << " where name = ";
  s.Arg(name) << ";";
  auto v = getOneUint(ctx, prefix, pools, domain, s);
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

Result<Expunged> ExpungeFolder(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               std::string_view prefix, std::string_view name, bool bgDelete) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  const gq::Ident& folders = t->folder;
  const gq::Ident& messages = t->message;

  // The inner query picks the live messages with the numbers they had before this change, and
  // those are the numbers returned, not the ones the recount gives out afterwards. The join drops
  // messages without a flag row, which cannot carry \Deleted anyway.
  gq::Frag taken("(select msg.num, msg.id, mf.flags from ");
  taken << messages << " as msg join " << t->messageFlag
        << " as mf on mf.message_id = msg.id where msg.folder_id in (select id from " << folders << " where name = ";
  taken.Arg(name) << ") and msg.deleted = false order by msg.num) as m";
  gq::Stmt s;
  if (bgDelete) {
    s << "update " << messages << " as t set deleted = true from " << taken;
  } else {
    s << "delete from " << messages << " as t using " << taken;
  }
  // t.deleted is tested again on the row being changed: an expunge running beside this one that
  // took the row first has made it false (or removed it), and this one then skips it.
  s << " where t.id = m.id and t.deleted = false and (select id from " << t->flag << " where lower(name) = lower(";
  // The flag id is looked up without regard to case. If the mailbox has no such flag the select
  // gives NULL, the comparison is never true and nothing is taken; flags holding NULL count as an
  // empty array.
  s.Arg("\\Deleted") << ")) = any(coalesce(m.flags, array[]::integer[])) returning m.num, m.id;";

  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  Expunged out;
  auto st = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    // Locking comes before the query because in read committed each statement sees what was
    // committed before it began. A second expunge waits here and then reads the rows and numbers
    // the first one left.
    if (auto st = lockFolderTx(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
    auto rows = tx.Query(ctx, s.Text(), s.Params());
    if (!rows) return Fail(trace::Trace(rows.error()));
    for (const pgdb::Row row : *rows) {
      auto num = row.At<int64_t>(0);
      if (!num) return Fail(trace::Trace(num.error()));
      auto id = row.At<int64_t>(1);
      if (!id) return Fail(trace::Trace(id.error()));
      out.nums.push_back(static_cast<uint64_t>(*num));
      out.ids.push_back(static_cast<uint64_t>(*id));
    }
    return recountAfterRemoval(ctx, tx, prefix, name);
  });
  if (!st) return Fail(trace::Trace(st.error()));
  // RETURNING promises no order, so the numbers are sorted here. The ids stay as they arrived,
  // which means that nums[i] and ids[i] need not belong to the same message.
  std::ranges::sort(out.nums);
  return out;
}

Result<std::vector<uint64_t>> TruncateFolder(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             std::string_view prefix, std::string_view name, bool bgDelete) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  const gq::Ident& folders = t->folder;
  const gq::Ident& messages = t->message;

  // The ids are listed once, before the first transaction and without the folder lock. A message
  // appended after this read is not in the list and survives the truncation.
  gq::Stmt live("select id from ");
  live << messages << " where folder_id in (select id from " << folders << " where name = ";
  live.Arg(name) << ") and deleted = false order by id;";
  auto ids = getSlice<int64_t>(ctx, prefix, pools, domain, live);
  if (!ids) return Fail(trace::Trace(ids.error()));
  std::vector<uint64_t> out;
  // With nothing live the call ends before it takes a connection, and no figure is recounted.
  if (ids->empty()) return out;

  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const std::span<const int64_t> all(*ids);
  Status chunkSt;
  for (size_t first = 0; first < all.size() && chunkSt; first += kTruncateChunk) {
    // The last chunk takes what is left: with 2500 ids and first = 2000 it holds min(1000, 500) =
    // 500. The chunks are views into `ids`, which must stay unchanged until the loop ends.
    const auto chunk = all.subspan(first, std::min(kTruncateChunk, all.size() - first));
    chunkSt = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
      if (auto st = lockFolderTx(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
      // Only rows still live are taken: one expunged meanwhile was counted off already.
      gq::Stmt take;
      if (bgDelete) {
        take << "update " << messages << " set deleted = true";
      } else {
        take << "delete from " << messages;
      }
      take << " where id = any(";
      take.Arg(pgdb::Param::Int64Array(chunk)) << ") and deleted = false returning id;";
      auto taken = getTxSlice<uint64_t>(ctx, tx, take);
      if (!taken) return Fail(trace::Trace(taken.error()));
      // Subtracts the rows really taken, not the chunk's size. If an expunge took 3 of the 1000
      // ids first, 997 rows come back and msg_count drops by 997.
      gq::Stmt count("update ");
      count << folders << " set msg_count = msg_count - ";
      count.Int(static_cast<int64_t>(taken->size())) << " where name = ";
      count.Arg(name);
      if (auto r = tx.Exec(ctx, count.Text(), count.Params()); !r) return Fail(trace::Trace(r.error()));
      if (auto st = RecalculateFolderUnseen(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
      if (auto st = RecalculateFolderDeleted(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
      out.insert(out.end(), taken->begin(), taken->end());
      return {};
    });
  }
  // The chunks only subtract; the numbers of the messages left (and any appended meanwhile) are
  // set once at the end, also after a failed chunk, whose predecessors stay committed.
  const Status recount = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    if (auto st = lockFolderTx(ctx, tx, prefix, name); !st) return Fail(trace::Trace(st.error()));
    return recountAfterRemoval(ctx, tx, prefix, name);
  });
  // A chunk's error is reported ahead of one from the recount. In either case the caller gets no
  // id list, though the chunks committed before it stay done.
  if (!chunkSt) return Fail(trace::Trace(chunkSt.error()));
  if (!recount) return Fail(trace::Trace(recount.error()));
  return out;
}

Status RemoveDeletedMessages(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             std::string_view prefix, std::span<const uint64_t> messageIds) {
  if (messageIds.empty()) return {};
  auto messages = migrate::MboxTable(prefix, "message");
  if (!messages) return Fail(trace::Trace(messages.error()));
  // An id that does not fit fails the call here, before any statement is sent.
  auto ids = signedIds(messageIds);
  if (!ids) return Fail(trace::Trace(ids.error()));
  // No folder lock is needed: marked rows were already left out of the counts when they were
  // marked. The deleted = true test makes this hold even when the caller passes the id of a live
  // message.
  gq::Stmt s("delete from ");
  s << *messages << " where id = any(";
  s.Arg(pgdb::Param::Int64Array(*ids)) << ") and deleted = true;";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
