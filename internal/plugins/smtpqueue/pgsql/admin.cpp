// Administration of the PostgreSQL SMTP queue (counts, paging with search, retry, clearing, the
// IMAP view of a queued message) and the senders of moderated messages.
#include <utility>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/moderated_ids.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/plugins/smtpqueue/pgsql/sql.hpp"
#include "internal/plugins/smtpqueue/rfc822message.hpp"
#include "internal/plugins/smtpqueue/search.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

namespace {

// The message meta is not among the columns, so listed items have no Meta; readItems passes false
// to ReadQueueItem to match.
constexpr std::string_view kItemColumns =
    "id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,rcpt_email";

// Passes of ClearAll: each deletes up to 1000 items and answers how many it deleted.
constexpr std::string_view kClearAllPass =
    "with deleted as (delete from smtp_queue where id in (select id from smtp_queue limit 1000) "
    "returning id) select count(*) from deleted;";
// The same pass limited to items tried at least once; items with retry_count 0 stay.
constexpr std::string_view kClearTriedPass =
    "with deleted as (delete from smtp_queue where id in (select id from smtp_queue where "
    "retry_count > 0 limit 1000) returning id) select count(*) from deleted;";

// Runs on the pool or inside a transaction, as both are a Querier. The statement must give a row
// whose first column reads as int64_t, which a count(*) does even on an empty table.
Result<int64_t> count(const Context& ctx, pgdb::Querier& db, std::string_view sql,
                      const pgdb::Params& params = {}) {
  auto rows = db.Query(ctx, sql, params);
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto n = row->At<int64_t>(0);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

// Three separate statements with no common transaction, so while the queue is changing Recent and
// Failed need not add up to All.
Result<QueueCounts> queueStatus(const Context& ctx, pgdb::Pool& pool) {
  QueueCounts out;
  // Each pair ties a field of QueueCounts to the statement that fills it; a new count needs only a
  // new pair.
  for (auto [field, sql] : {std::pair{&QueueCounts::All, "select count(*) from smtp_queue;"},
                            std::pair{&QueueCounts::Recent,
                                      "select count(*) from smtp_queue where retry_count = 0;"},
                            std::pair{&QueueCounts::Failed,
                                      "select count(*) from smtp_queue where retry_count > 0;"}}) {
    auto n = count(ctx, pool, sql);
    if (!n) return Fail(trace::Trace(n.error()));
    out.*field = *n;
  }
  return out;
}

// One unreadable row fails the whole list, so a caller never gets a page with items silently left
// out.
Result<std::vector<types::QueueItem>> readItems(const pgdb::Rows& rows) {
  std::vector<types::QueueItem> items;
  items.reserve(rows.Size());
  for (const pgdb::Row row : rows) {
    auto item = ReadQueueItem(row, false);
    if (!item) return Fail(trace::Trace(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Repeats the delete pass until one finds nothing. With 2500 items the passes delete 1000, 1000,
// 500 and 0. They share one transaction, so an error in a later pass brings back what the earlier
// ones deleted.
Status clearQueue(const Context& ctx, pgdb::Pool& pool, bool all) {
  auto st = pgdb::InTx(ctx, pool, [&](pgdb::Tx& tx) -> Status {
    for (;;) {
      auto n = count(ctx, tx, all ? kClearAllPass : kClearTriedPass);
      if (!n) return Fail(trace::Trace(n.error()));
      if (*n == 0) return {};
    }
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

Result<QueueCounts> pgsqlQ::QueueStatus(const Context& ctx) {
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto counts = queueStatus(ctx, **pool);
  if (!counts) return Fail(trace::Trace(counts.error()));
  return counts;
}

// Returns one page of items in order of receipt and the number of all matching items, not just
// those on the page. Page size 0 means no limit: the page number is then ignored and the offset
// stays 0.
Result<std::pair<std::vector<types::QueueItem>, int64_t>> pgsqlQ::PeekQueueItems(
    const Context& ctx, const types::Pagination& page) {
  if (page.PageSize < 0) return Fail(trace::Errorf("page size {} is negative", page.PageSize));
  if (page.PageSize != 0 && page.PageNum < 1) {
    return Fail(trace::Errorf("page number {} is below 1", page.PageNum));
  }
  int64_t offset = 0;
  // Page 3 of size 10 skips 10 * 2 = 20 items. The checks above leave PageNum at 1 or more here,
  // so the subtraction cannot overflow, but the product can, and a wrapped offset would reach the
  // database as a wrong or negative number.
  if (page.PageSize != 0 && __builtin_mul_overflow(page.PageSize, page.PageNum - 1, &offset)) {
    return Fail(trace::Errorf("page number {} is too large", page.PageNum));
  }
  // Comes after the page checks, so a bad page gets its own error even when the queue is closed.
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  const bool search = !page.Search.empty();
  const std::string pattern = search ? SearchPattern(page.Search) : "";
  // Put into the SQL text because the clause has to vanish for size 0. It is a checked integer;
  // the search text, in contrast, is only passed as a parameter.
  const std::string limit = page.PageSize != 0 ? fmt::format("limit {}", page.PageSize) : "";

  // The condition has to stay the same as in the query below, or the total would not fit the
  // pages.
  auto total = search ? count(ctx, **pool,
                              "select count(*) from smtp_queue where sender_email ilike $1 or "
                              "rcpt_email ilike $1",
                              {pattern})
                      : count(ctx, **pool, "select count(*) from smtp_queue");
  if (!total) return Fail(trace::Trace(total.error()));
  // The offset is $2 after the search pattern but $1 without one, so text and parameters of each
  // branch must be changed together.
  auto rows = search ? (*pool)->Query(ctx,
                                      fmt::format("select {} from smtp_queue where sender_email "
                                                  "ilike $1 or rcpt_email ilike $1 order by "
                                                  "recv_time offset $2 {}",
                                                  kItemColumns, limit),
                                      {pattern, offset})
                     : (*pool)->Query(ctx,
                                      fmt::format("select {} from smtp_queue order by recv_time "
                                                  "offset $1 {}",
                                                  kItemColumns, limit),
                                      {offset});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto items = readItems(*rows);
  if (!items) return Fail(trace::Trace(items.error()));
  return std::pair{std::move(*items), *total};
}

// Takes one try off each tried item and sets its last try time to 0, which makes it due at once.
// The condition keeps the count from going below 0: 2 becomes 1, 1 becomes 0, and untried items
// keep their time.
Status pgsqlQ::RetryAll(const Context& ctx) {
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = ExecInTx(ctx, **pool,
                         {{"update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 "
                           "where retry_count > 0;",
                           {}}});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// An id that is missing or belongs to an untried item matches no row, and that counts as success.
Status pgsqlQ::RetryMessage(const Context& ctx, std::string_view itemId) {
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = ExecInTx(ctx, **pool,
                         {{"update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 "
                           "where id = $1 and retry_count > 0;",
                           {itemId}}});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgsqlQ::ClearAll(const Context& ctx, bool all) {
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = clearQueue(ctx, **pool, all); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Needs neither the database nor an open queue: the view is built on the given message, which it
// shares with the caller.
Result<std::unique_ptr<common::message::ImapMessage>> pgsqlQ::GetAsImapMessage(
    const Context&, std::shared_ptr<common::message::MessageReaderWriter> source) {
  if (!source) return Fail(trace::Error("no message to show"));
  auto view = NewRfc822Message(std::move(source));
  if (!view) return Fail(trace::Trace(view.error()));
  return view;
}

// The id is made before the insert and returned only once the row is stored. If the insert fails
// the id is used up, since the generator does not give it out again.
Result<int64_t> pgsqlQ::AddModeratedMsgSender(const Context& ctx, std::string_view sender) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  const int64_t id = NewModeratedMsgID();
  if (auto r = (*pool)->Exec(ctx, "insert into moderated_messages(id, sender) values ($1, $2)",
                             {id, sender});
      !r) {
    return Fail(trace::Trace(r.error()));
  }
  return id;
}

// An unknown id is an error, not an empty sender: One() fails when there is no row.
Result<std::string> pgsqlQ::GetModeratedMsg(const Context& ctx, int64_t id) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto rows =
      (*pool)->Query(ctx, "select sender from moderated_messages where id = $1 limit 1;", {id});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto sender = row->At<std::string>(0);
  if (!sender) return Fail(trace::Trace(sender.error()));
  return sender;
}

// The number of deleted rows is not looked at, so deleting an unknown id, or the same id twice,
// succeeds.
Status pgsqlQ::DeleteModeratedMsg(const Context& ctx, int64_t id) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto r = (*pool)->Exec(ctx, "delete from moderated_messages where id = $1;", {id}); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::pgsql
