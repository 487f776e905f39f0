/*
 * Copies a set of messages between two folders, which may lie in different mailboxes or databases.
 * ImapCopyMessageSet checks both prefixes and the condition before it builds any statement, then
 * locks the destination folder and fixes the list of source ids. Each message then goes through
 * the quota check, its own row, payload, flags and item rows, in that order, because the later
 * rows carry the new message id. On one database a single transaction serves both sides and item
 * rows are copied by insert-select; otherwise they travel through the program. The folder's
 * figures are recounted once, after the loop and before the commit.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/copy.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// Only its text is used: it is put before the refused condition in a newly made error.
const Error ErrBadSetCondition = NewError("bad sequence-set condition");

// The tables a copy reads or writes beyond those of MboxTables.
struct ItemTables {
  // Copied by statements of its own in ImapCopyMessageSet; the four tables below go through
  // itemCopies.
  gq::Ident payload;
  gq::Ident header;
  gq::Ident tsvector;
  gq::Ident bodystructure;
  gq::Ident envelope;
};

// The first lookup is the one that tests the prefix, so it alone has an error path; value() on the
// others relies on it having passed.
Result<ItemTables> itemTables(std::string_view prefix) {
  auto payload = migrate::MboxTable(prefix, "message_payload");
  if (!payload) return Fail(trace::Trace(payload.error()));
  // The prefix is valid, so these fixed names make valid identifiers too.
  return ItemTables{std::move(*payload), migrate::MboxTable(prefix, "message_header").value(),
                    migrate::MboxTable(prefix, "message_part_tsvector").value(),
                    migrate::MboxTable(prefix, "bodysrtucture").value(),
                    migrate::MboxTable(prefix, "envelope").value()};
}

// The condition is written into the statement text: it may hold only what ConditionGenerator
// writes (column names, numbers, placeholders with their casts, parentheses, comparisons, "in",
// "and", "or", "any", "between"), so no quote, comment or statement end can get in.
bool plainCondition(std::string_view cond) {
  // An empty text would leave a bare "and" before "order by" in the select that takes the
  // condition.
  if (cond.empty()) return false;
  for (const char c : cond) {
    // Capitals, quotes, semicolons, hyphens, slashes and asterisks are all missing from this set.
    // "m.uid = any($2::bigint[])" passes, while "m.num = 1; " stops at the semicolon. A generator
    // that starts to write other characters needs them added here, or its conditions are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' ||
                    c == ',' || c == '.' || c == '<' || c == '>' || c == '=' || c == '_' || c == '$' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The number of rows touched is not looked at, so an insert-select that finds nothing, as for a
// message without header rows, counts as success.
Status exec(const Context& ctx, pgdb::Tx& tx, const std::string& sql, const pgdb::Params& params) {
  if (auto r = tx.Exec(ctx, sql, params); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// One row query per item table of the source message, in the order header, text index,
// structures, envelope; the insert that writes one such row (the copy's id first) in the
// destination; and the insert-select that does both inside one database.
struct ItemCopy {
  // $1 is the copy's id, handed back as the first column so that each row fits the placeholders of
  // `write` one for one. The cast gives it a type, which nothing else in the select does.
  std::string read;
  std::string write;
  // Takes the same two parameters as `read`, in the same order: the copy's id, then the source's.
  std::string local;
};

// The columns of the three statements in a group must stay in step: a column added to one has to
// be added at the same place in the others, or values land in the wrong column. "order by id"
// inserts header and text index rows in the source's order.
std::vector<ItemCopy> itemCopies(const ItemTables& src, const ItemTables& dst) {
  return {
      {fmt::format("select $1::bigint, section, name, raw_value, ts_field from {} where message_id = $2 order by id;",
                   src.header),
       fmt::format("insert into {}(message_id, section, name, raw_value, ts_field) values ($1, $2, $3, $4, $5);",
                   dst.header),
       fmt::format("insert into {}(message_id, section, name, raw_value, ts_field) "
                   "select $1, section, name, raw_value, ts_field from {} where message_id = $2 order by id;",
                   dst.header, src.header)},
      {fmt::format("select $1::bigint, ts_field from {} where message_id = $2 order by id;", src.tsvector),
       fmt::format("insert into {}(message_id, ts_field) values ($1, $2);", dst.tsvector),
       fmt::format("insert into {}(message_id, ts_field) select $1, ts_field from {} where message_id = $2 "
                   "order by id;",
                   dst.tsvector, src.tsvector)},
      {fmt::format("select $1::bigint, struct, struct_ext from {} where message_id = $2;", src.bodystructure),
       fmt::format("insert into {}(message_id, struct, struct_ext) values ($1, $2, $3);", dst.bodystructure),
       fmt::format("insert into {}(message_id, struct, struct_ext) select $1, struct, struct_ext from {} "
                   "where message_id = $2;",
                   dst.bodystructure, src.bodystructure)},
      {fmt::format("select $1::bigint, data from {} where message_id = $2;", src.envelope),
       fmt::format("insert into {}(message_id, data) values ($1, $2);", dst.envelope),
       fmt::format("insert into {}(message_id, data) select $1, data from {} where message_id = $2;", dst.envelope,
                   src.envelope)},
  };
}

// Between two databases every column travels in its text form (a text index as tsvector text,
// a section as "{1,2}"), which the destination reads back into the column's own type.
Status copyRowsThrough(const Context& ctx, pgdb::Tx& srcTx, pgdb::Tx& dstTx, const ItemCopy& item, int64_t srcId,
                       int64_t dstId) {
  auto rows = srcTx.Query(ctx, item.read, {dstId, srcId});
  if (!rows) return Fail(trace::Trace(rows.error()));
  for (const pgdb::Row row : *rows) {
    pgdb::Params values;
    for (int c = 0; c < rows->Columns(); ++c) {
      // The optional lets a null column through as null; a plain string could not tell it from an
      // empty text.
      auto v = row.At<std::optional<std::string>>(c);
      if (!v) return Fail(trace::Trace(v.error()));
      values.emplace_back(*v);
    }
    // The first value is already the copy's id, put there by `read`, so the row is written just as
    // it came.
    if (auto st = exec(ctx, dstTx, item.write, values); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace

Status CopyMsgFlags(const Context& ctx, pgdb::Tx& srcTx, pgdb::Tx& dstTx, std::string_view srcPrefix,
                    std::string_view dstPrefix, int64_t srcUid, int64_t dstUid, bool dstRecovery,
                    bool& needRecalcUnseen, bool& needRecalcDeleted) {
  auto src = mboxTables(srcPrefix);
  if (!src) return Fail(trace::Trace(src.error()));
  auto dst = mboxTables(dstPrefix);
  if (!dst) return Fail(trace::Trace(dst.error()));
  // Flag ids belong to one mailbox's flag table, so the names are fetched and turned into the
  // destination's ids below. A message with no flag row, or a null array, ends up with an empty
  // array and so no names.
  auto rows = srcTx.Query(
      ctx,
      fmt::format("select name from {} where id = any(coalesce((select flags from {} where message_id = $1)"
                  "::integer[], array[]::integer[]));",
                  src->flag, src->messageFlag),
      {srcUid});
  if (!rows) return Fail(trace::Trace(rows.error()));
  bool seen = false;
  bool deleted = false;
  std::vector<std::string> names;
  for (const pgdb::Row row : *rows) {
    auto name = row.At<std::string>(0);
    if (!name) return Fail(trace::Trace(name.error()));
    // Lower case serves only the two comparisons; the name goes to the destination in its own
    // spelling.
    std::string lower = *name;
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // may be, hence the cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "\\seen") seen = true;
    if (lower == "\\deleted") deleted = true;
    // Skipped only after `deleted` was set, so the recount of deleted messages is still asked for.
    // In another spelling, such as "\deleted", the flag is carried even on recovery.
    if (dstRecovery && *name == "\\Deleted") continue;
    names.push_back(std::move(*name));
  }
  auto ids = flagIDs(ctx, dstTx, dstPrefix, names);
  if (!ids) return Fail(trace::Trace(ids.error()));
  // The row is written even when no name was left, with an empty list of flags.
  if (auto st = exec(ctx, dstTx,
                     fmt::format("insert into {}(message_id, flags) values($1, $2::integer[]);", dst->messageFlag),
                     {dstUid, pgdb::Param::Int64Array(StoredFlagIDs(std::move(*ids)))});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  // Raised but never reset, so one unread message anywhere in the set is enough to ask for the
  // recount.
  if (!seen) needRecalcUnseen = true;
  if (deleted) needRecalcDeleted = true;
  return {};
}

Result<int> ImapCopyMessageSet(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               std::string_view srcPrefix, std::string_view dstPrefix, std::string_view srcName,
                               std::string_view dstName, int64_t usage, int64_t uQuota, int64_t trashQuota,
                               std::string_view trashName, std::string_view setCondList,
                               std::span<const std::string> setArgs, bool dstShared, bool dstRecovery) {
  // Both prefixes are checked before any statement is formed from them.
  auto srcT = mboxTables(srcPrefix);
  if (!srcT) return Fail(trace::Trace(srcT.error()));
  auto dstT = mboxTables(dstPrefix);
  if (!dstT) return Fail(trace::Trace(dstT.error()));
  auto srcItems = itemTables(srcPrefix);
  if (!srcItems) return Fail(trace::Trace(srcItems.error()));
  auto dstItems = itemTables(dstPrefix);
  if (!dstItems) return Fail(trace::Trace(dstItems.error()));
  if (!plainCondition(setCondList)) {
    return Fail(trace::Trace(trace::Errorf("{}: {}", ErrBadSetCondition.Message(), setCondList)));
  }

  auto srcPool = pools.Get(ctx, domain, srcPrefix);
  if (!srcPool) return Fail(trace::Trace(srcPool.error()));
  auto dstPool = pools.Get(ctx, domain, dstPrefix);
  if (!dstPool) return Fail(trace::Trace(dstPool.error()));
  // Decides two things together: whether one transaction does both the reading and writing, and
  // whether item rows can be copied inside the database.
  const bool oneDb = pool::Pool::ConnsIsEqual(**srcPool, **dstPool);

  // Nothing is committed before the whole set is copied: the transactions roll back on every
  // other way out, the quota stop included.
  auto srcTxMade = (*srcPool)->Begin(ctx);
  if (!srcTxMade) return Fail(trace::Trace(srcTxMade.error()));
  pgdb::Tx& srcTx = *srcTxMade;
  std::optional<pgdb::Tx> dstTxOwn;
  if (!oneDb) {
    auto made = (*dstPool)->Begin(ctx);
    if (!made) return Fail(trace::Trace(made.error()));
    dstTxOwn.emplace(std::move(*made));
  }
  // On one database both names refer to the same transaction, so it must be committed only once,
  // as the end of the function does.
  pgdb::Tx& dstTx = oneDb ? srcTx : *dstTxOwn;

  if (auto st = recalculateFolderNextUid(ctx, dstTx, dstPrefix, dstName); !st) return Fail(trace::Trace(st.error()));
  // The row lock lasts until the destination transaction ends, so another copy into this folder
  // waits here and can't work out UIDs at the same time. No row means that the folder doesn't
  // exist.
  gq::Stmt lock("select id from ");
  lock << dstT->folder << " where name = ";
  lock.Arg(dstName) << " for update";
  auto dstFolder = getTxSlice<int64_t>(ctx, dstTx, lock);
  if (!dstFolder) return Fail(trace::Trace(dstFolder.error()));
  if (dstFolder->empty()) return Fail(trace::Trace(pgdb::ErrNoRows));
  const int64_t dstFolderId = dstFolder->front();

  // The source name takes $1, which is why the condition's placeholders start at $2. Another
  // parameter put in front of setArgs would shift them all.
  pgdb::Params selectParams{srcName};
  for (const auto& arg : setArgs) selectParams.push_back(arg);
  // The whole list is read before the first insert, so a copy into the same folder doesn't meet
  // its own new messages. The UID order here becomes the order in which the copies get their UIDs.
  // An empty list is no error: the loop is skipped and the result is 0.
  auto ids = getTxSlice<int64_t>(
      ctx, srcTx,
      fmt::format("select m.id from {} as m where folder_id in (select id from {} where name = $1) {} and {} "
                  "order by uid",
                  srcT->message, srcT->folder, dstRecovery ? "" : "and deleted = false", setCondList),
      selectParams);
  if (!ids) return Fail(trace::Trace(ids.error()));

  // The UID of each copy follows the same rule as the append's: never below uid_next.
  gq::Stmt insert("insert into ");
  insert << dstT->message << "(folder_id, date, size, data_version, uid, num) select f.id, ";
  // These three nulls only reserve $1 to $3 for date, size and data_version, which the loop fills
  // in for each message; the folder id stays fixed as the fourth parameter. The number 0 is
  // provisional until recalculateMessageNums runs after the loop.
  insert.Arg(nullptr) << ", ";
  insert.Arg(nullptr) << ", ";
  insert.Arg(nullptr) << ", " << NextUidExpr(dstT->message, "f") << ", 0 from " << dstT->folder
                      << " as f where f.id = ";
  insert.Arg(dstFolderId) << " returning id";
  const std::string readMessage =
      fmt::format("select date, size, data_version from {} where id = $1;", srcT->message);
  const std::string readPayload = fmt::format("select data from {} where message_id = $1;", srcItems->payload);
  const std::string writePayload =
      fmt::format("insert into {}(message_id, data) values($1, $2);", dstItems->payload);
  const std::vector<ItemCopy> items = itemCopies(*srcItems, *dstItems);

  bool needRecalcUnseen = false;
  bool needRecalcDeleted = false;
  int64_t total = 0;
  for (const int64_t id : *ids) {
    auto msgRows = srcTx.Query(ctx, readMessage, {id});
    if (!msgRows) return Fail(trace::Trace(msgRows.error()));
    auto msg = msgRows->One();
    if (!msg) return Fail(trace::Trace(msg.error()));
    auto date = msg->At<std::string>(0);
    auto size = msg->At<int64_t>(1);
    auto version = msg->At<std::optional<std::string>>(2);
    if (!date) return Fail(trace::Trace(date.error()));
    if (!size) return Fail(trace::Trace(size.error()));
    if (!version) return Fail(trace::Trace(version.error()));

    // Each message is rounded down on its own: 1023 bytes add 0, and two of 1500 bytes add 1 + 1 =
    // 2.
    total += *size / 1024;
    // Reaching the limit is still allowed: with usage 900 and uQuota 1000, a total of 100 passes
    // and 101 stops. The trash limit is tested only when uQuota is above 0 and the destination
    // isn't shared.
    if (!dstShared && uQuota > 0 &&
        (usage + total > uQuota || (dstName == trashName && usage + total > trashQuota))) {
      return 1;
    }

    // Works on a copy of the statement's parameters, so the reserved places are overwritten for
    // this message while the folder id after them remains.
    pgdb::Params params = insert.Params();
    params[0] = *date;
    params[1] = *size;
    params[2] = *version;
    auto copied = getTxSlice<int64_t>(ctx, dstTx, insert.Text(), params);
    if (!copied) return Fail(trace::Trace(copied.error()));
    if (copied->empty()) return Fail(trace::Trace(pgdb::ErrNoRows));
    const int64_t copyId = copied->front();

    // The payload passes through the program even on one database, unlike the item rows, and is
    // bound as bytea so that its bytes aren't taken as text.
    auto payloadRows = srcTx.Query(ctx, readPayload, {id});
    if (!payloadRows) return Fail(trace::Trace(payloadRows.error()));
    auto payload = payloadRows->One();
    if (!payload) return Fail(trace::Trace(payload.error()));
    auto data = payload->At<std::string>(0);
    if (!data) return Fail(trace::Trace(data.error()));
    if (auto st = exec(ctx, dstTx, writePayload, {copyId, pgdb::Param::Bytea(*data)}); !st) {
      return Fail(trace::Trace(st.error()));
    }

    if (auto st = CopyMsgFlags(ctx, srcTx, dstTx, srcPrefix, dstPrefix, id, copyId, dstRecovery, needRecalcUnseen,
                               needRecalcDeleted);
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    for (const ItemCopy& item : items) {
      // Both ways take the same pair of ids but in opposite order: `local` wants the copy's id
      // first, while copyRowsThrough takes the source's first.
      const Status st = oneDb ? exec(ctx, dstTx, item.local, {copyId, id})
                              : copyRowsThrough(ctx, srcTx, dstTx, item, id, copyId);
      if (!st) return Fail(trace::Trace(st.error()));
    }
  }

  // The recounts need every copy in place, and run inside the destination transaction so that the
  // messages and the folder's figures become visible together.
  if (auto st = recalculateFolderNextUid(ctx, dstTx, dstPrefix, dstName); !st) return Fail(trace::Trace(st.error()));
  if (auto st = recalculateMessageNums(ctx, dstTx, dstPrefix, dstName); !st) return Fail(trace::Trace(st.error()));
  if (auto st = recalculateFolderMsgCount(ctx, dstTx, dstPrefix, dstName); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // Skipped when every copied message had \Seen, since such copies add nothing to the unseen
  // count.
  if (needRecalcUnseen) {
    if (auto st = RecalculateFolderUnseen(ctx, dstTx, dstPrefix, dstName); !st) return Fail(trace::Trace(st.error()));
  }
  if (needRecalcDeleted) {
    if (auto st = RecalculateFolderDeleted(ctx, dstTx, dstPrefix, dstName); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  // The source transaction only read unless it is the destination's too; on two databases the
  // destination commits first, so a failed source commit cannot leave a half-made copy behind.
  if (!oneDb) {
    // A failure here returns before the source commit, and the error then means that the
    // destination kept nothing.
    if (auto st = dstTx.Commit(ctx); !st) return Fail(trace::Trace(st.error()));
  }
  if (auto st = srcTx.Commit(ctx); !st) {
    // On one database this was the commit of the copy itself, so its failure has to be reported.
    if (oneDb) return Fail(trace::Trace(st.error()));
    // The copy is already committed on the destination; the source only read.
  }
  return 0;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
