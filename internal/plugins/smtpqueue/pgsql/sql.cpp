/*
 * Turns result rows into queue items by column position and runs lists of statements as one
 * transaction. Column errors come back as a Status and gain a trace in the public functions, so
 * callers get either a complete item or an error.
 */
#include "internal/plugins/smtpqueue/pgsql/sql.hpp"

#include "internal/common/pgdb/tx.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace trace = common::trace;

namespace {

// T is deduced from the destination field, so the field's type decides how the column is read. On
// failure the field keeps its old value.
template <typename T>
Status readColumn(const common::pgdb::Row& row, int column, T& out) {
  auto v = row.At<T>(column);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace

Result<types::QueueItem> ReadQueueItem(const common::pgdb::Row& row, bool withMeta) {
  types::QueueItem item;
  // The braced list is evaluated in full, left to right, before the loop starts. All ten reads are
  // therefore made, and the error returned is that of the lowest failing column.
  for (const Status& st : {readColumn(row, 0, item.QId), readColumn(row, 1, item.RetryCount),
                           readColumn(row, 2, item.LastTryTimestamp),
                           readColumn(row, 3, item.MessageId), readColumn(row, 4, item.Helo),
                           readColumn(row, 5, item.Ip), readColumn(row, 6, item.Tls),
                           readColumn(row, 7, item.RecvTimestamp),
                           readColumn(row, 8, item.SenderEmail),
                           readColumn(row, 9, item.RcptEmail)}) {
    if (!st) return Fail(trace::Trace(st.error()));
  }
  if (!withMeta) return item;
  std::string meta;
  if (auto st = readColumn(row, 10, meta); !st) return Fail(trace::Trace(st.error()));
  // The optional lets JSON null decode to an empty value instead of failing.
  auto decoded = types::ParseJson<std::optional<types::MessageMeta>>(meta);
  if (!decoded) {
    return Fail(trace::Errorf("queue item {}: meta: {}", item.QId, decoded.error().Message()));
  }
  item.Meta = std::move(*decoded);
  return item;
}

Status ExecInTx(const Context& ctx, common::pgdb::Pool& pool,
                std::initializer_list<Statement> statements) {
  // The failed Status returned from this callback is what tells InTx not to commit.
  auto st = common::pgdb::InTx(ctx, pool, [&](common::pgdb::Tx& tx) -> Status {
    for (const auto& [sql, params] : statements) {
      if (auto r = tx.Exec(ctx, sql, params); !r) return Fail(trace::Trace(r.error()));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::smtpqueue::pgsql
