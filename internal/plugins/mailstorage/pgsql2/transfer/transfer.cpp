#include "internal/plugins/mailstorage/pgsql2/transfer/transfer.hpp"

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/cursor.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2::transfer {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// The cursor each step reads its source table through, so that no more than one batch of rows
// (up to 100 whole messages for the payloads) is held in memory at a time.
constexpr std::string_view kCursor = "transfer_rows";

}  // namespace

std::vector<Step> transferMboxSteps() {
  return {
      {"folder", "id,uidvalidity,name,hide,uid_next,msg_count,first_unseen_num,unseen_count,deleted_count", "id", {}},
      {"subscription", "id,folder_id", "id", {}},
      {"flag", "id,name", "id", {}},
      {"daily_sent_msg_count", "internal_count,external_count", "", {}},
      {"mailbox_shared_access", "access_to,type,created_at", "", {}},
      {"message", "id,folder_id,date,size,data_version,uid,num,deleted", "id", {}},
      {"message_flag", "id,message_id,flags", "id", {}},
      {"message_header", "id,message_id,section,name,raw_value,ts_field", "id", {}},
      {"message_part_tsvector", "id,message_id,ts_field", "id", {}},
      {"message_payload", "message_id,data", "", {}},
      {"message_rules", "id,rule", "id", {}},
      {"envelope", "id,message_id,data", "id", {}},
      {"bodysrtucture", "id,message_id,struct,struct_ext", "id", {}},
  };
}

std::pair<std::string, pgdb::Params> buildValues(std::vector<RowValues> rows) {
  std::string text;
  pgdb::Params args;
  size_t n = 0;
  for (auto& row : rows) {
    if (n > 0) text += ',';
    text += '(';
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += ',';
      fmt::format_to(std::back_inserter(text), "${}", ++n);
      args.push_back(row[c] ? pgdb::Param(std::move(*row[c])) : pgdb::Param());
    }
    text += ')';
  }
  return {std::move(text), std::move(args)};
}

Status Step::purgeTableData(const Context& ctx, pgdb::Querier& tx, std::string_view table) {
  if (auto r = tx.Exec(ctx, fmt::format("delete from {}", table)); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Status Step::flushBatch(const Context& ctx, pgdb::Querier& tx, std::string_view table) {
  auto [values, args] = buildValues(std::move(batch));
  batch.clear();
  if (auto r = tx.Exec(ctx, fmt::format("insert into {}({}) values {}", table, fields, values), args); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

Result<int64_t> Step::getLastID(const Context& ctx, pgdb::Querier& conn, std::string_view table) {
  auto ids = common::dbi::pgpool::Slice<int64_t>(conn).Query(
      ctx, fmt::format("select coalesce(max({}), 0) from {}", idField, table));
  if (!ids) return Fail(trace::Trace(ids.error()));
  return ids->empty() ? 0 : ids->front();
}

Status Step::setLastID(const Context& ctx, pgdb::Querier& dstTx, std::string_view prefix, int64_t lastID) {
  if (!migrate::ValidPrefix(prefix)) return Fail(trace::Trace(migrate::ErrBadPrefix));
  auto r = dstTx.Query(ctx, fmt::format("select setval(pg_get_serial_sequence('{}_{}','id'), {}, true);", prefix,
                                        canonicalTableName, lastID));
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

Status Step::Do(const Context& ctx, std::string_view prefix, pgdb::Tx& src, pgdb::Querier& dstTx) {
  auto ident = migrate::MboxTable(prefix, canonicalTableName);
  if (!ident) return Fail(trace::Trace(ident.error()));
  const std::string& table = ident->Text();
  if (auto st = purgeTableData(ctx, dstTx, table); !st) return Fail(trace::Trace(st.error()));

  batch.clear();
  batch.reserve(kBatchSize);
  // On a failure the caller ends the source transaction.
  auto st = pgdb::EachRowByCursor(
      ctx, src, kCursor, fmt::format("select {} from {}", fields, table), {}, kBatchSize,
      [&](const pgdb::Row& row) -> Status {
        const int columns = row.Columns();
        RowValues values;
        values.reserve(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
          auto v = row.Text(c);
          if (!v) return Fail(trace::Trace(v.error()));
          values.push_back(*v ? std::optional<std::string>(**v) : std::nullopt);
        }
        batch.push_back(std::move(values));
        if (batch.size() == kBatchSize) return flushBatch(ctx, dstTx, table);
        return {};
      });
  if (!st) return Fail(trace::Trace(st.error()));
  if (!batch.empty()) {
    if (auto st = flushBatch(ctx, dstTx, table); !st) return Fail(trace::Trace(st.error()));
  }

  if (idField.empty()) return {};
  auto lastID = getLastID(ctx, src, table);
  if (!lastID) return Fail(trace::Trace(lastID.error()));
  if (*lastID <= 0) return {};
  if (auto st = setLastID(ctx, dstTx, prefix, *lastID); !st) return Fail(trace::Trace(st.error()));
  return {};
}

mboxTransfer NewMboxTransfer(std::string domain, std::string prefix, std::string newAccessKey,
                             std::shared_ptr<pgdb::Pool> mainConn, std::shared_ptr<pgdb::Pool> srcConn,
                             std::shared_ptr<pgdb::Pool> dstConn, SetProgressFunc setProgress) {
  mboxTransfer t;
  t.transferSteps = transferMboxSteps();
  t.newAccessKey = std::move(newAccessKey);
  t.domain = std::move(domain);
  t.prefix = std::move(prefix);
  t.mainConn = std::move(mainConn);
  t.srcConn = std::move(srcConn);
  t.dstConn = std::move(dstConn);
  t.setProgress = std::move(setProgress);
  return t;
}

Status mboxTransfer::copyTables(const Context& ctx, int perStep) {
  // Every table is read in one snapshot, so the copy is consistent even if the mailbox is written
  // meanwhile: a message committed during the copy arrives whole or not at all.
  auto src = srcConn->Begin(
      ctx, pgdb::TxOptions{.isolation = pgdb::TxOptions::Isolation::RepeatableRead, .readOnly = true});
  if (!src) return Fail(trace::Trace(src.error()));
  auto st = pgdb::InTx(ctx, *dstConn, [&](pgdb::Tx& dst) -> Status {
    if (auto st = setProgress(ctx, 1, ""); !st) return Fail(trace::Trace(st.error()));
    for (size_t i = 0; i < transferSteps.size(); ++i) {
      if (auto st = transferSteps[i].Do(ctx, prefix, *src, dst); !st) return Fail(trace::Trace(st.error()));
      if (auto st = setProgress(ctx, static_cast<double>(perStep) * static_cast<double>(i + 1), ""); !st) {
        return Fail(trace::Trace(st.error()));
      }
    }
    return {};
  });
  // The snapshot must end before the source's tables are dropped, which its locks would hold up.
  // A failed rollback leaves the connection inside the transaction, so the pool discards it.
  (void)src->Rollback(ctx);
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status mboxTransfer::Do(const Context& ctx) {
  if (!migrate::ValidPrefix(prefix)) return Fail(trace::Trace(migrate::ErrBadPrefix));
  const int perStep = 97 / static_cast<int>(transferSteps.size());
  // The guard: every writer of the mailbox on the source (append, copy, flags, folders) waits
  // from before the copy's snapshot until the source's tables are gone, and then fails on the
  // missing tables, so that no write that succeeds is left behind in the source.
  auto guard = srcConn->Begin(ctx);
  if (!guard) return Fail(trace::Trace(guard.error()));
  if (auto st = lockSource(ctx, *guard); !st) return Fail(trace::Trace(st.error()));
  if (auto st = copyTables(ctx, perStep); !st) return Fail(trace::Trace(st.error()));
  if (auto st = setProgress(ctx, 98, ""); !st) return Fail(trace::Trace(st.error()));
  if (auto r = mainConn->Exec(ctx, "update mailboxes set multistorage_access_key = $1 where domain = $2 and prefix = $3",
                              {newAccessKey, domain, prefix});
      !r) {
    return Fail(trace::Trace(r.error()));
  }
  if (auto st = setProgress(ctx, 99, ""); !st) return Fail(trace::Trace(st.error()));
  Status dropped = dropSource(ctx, *guard);
  if (dropped) dropped = guard->Commit(ctx);
  migrate::migratedState().DeleteMigrated(prefix);
  if (!dropped) {
    common::journal::Debug(trace::Trace(
        trace::Errorf("transfer mailbox [{}]. delete source data failed: {}", prefix, dropped.error().Message())));
  }
  return {};
}

Status mboxTransfer::lockSource(const Context& ctx, pgdb::Tx& guard) {
  std::string tables;
  for (const auto& step : transferSteps) {
    auto ident = migrate::MboxTable(prefix, step.canonicalTableName);
    if (!ident) return Fail(trace::Trace(ident.error()));
    if (!tables.empty()) tables += ", ";
    tables += ident->Text();
  }
  // Exclusive mode lets readers (the copy's snapshot, FETCH) through and holds every writer.
  if (auto r = guard.Exec(ctx, fmt::format("lock table {} in exclusive mode", tables)); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

Status mboxTransfer::dropSource(const Context& ctx, pgdb::Tx& guard) {
  // Every table and routine of the prefix in the current schema, the version table included.
  // Owned sequences go with their tables; a sequence is never dropped by its name, which may be
  // that of another mailbox's renamed tables.
  const pgdb::Params pattern{fmt::format("{}\\_%", prefix)};
  auto tables = common::dbi::pgpool::Slice<std::string>(guard).Query(
      ctx,
      "select c.relname::text from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = current_schema() and c.relkind in ('r', 'p') and c.relname::text like $1",
      pattern);
  if (!tables) return Fail(trace::Trace(tables.error()));
  if (!tables->empty()) {
    std::string names;
    for (const auto& t : *tables) {
      auto quoted = pgdb::QuoteIdentifier(t);
      if (!quoted) return Fail(trace::Trace(quoted.error()));
      if (!names.empty()) names += ", ";
      names += *quoted;
    }
    if (auto r = guard.Exec(ctx, "drop table " + names); !r) return Fail(trace::Trace(r.error()));
  }
  auto routines = guard.Query(ctx,
                              "select case p.prokind when 'p' then 'drop procedure ' else 'drop function ' end "
                              "|| p.oid::regprocedure::text from pg_proc p "
                              "join pg_namespace n on n.oid = p.pronamespace "
                              "where n.nspname = current_schema() and p.prokind in ('f', 'p') "
                              "and p.proname::text like $1",
                              pattern);
  if (!routines) return Fail(trace::Trace(routines.error()));
  for (const auto row : *routines) {
    auto sql = row.At<std::string>(0);
    if (!sql) return Fail(trace::Trace(sql.error()));
    if (auto r = guard.Exec(ctx, *sql); !r) return Fail(trace::Trace(r.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::transfer
