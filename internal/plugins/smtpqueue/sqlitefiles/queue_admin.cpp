// The file queue's administration (counts, paging and search, retry, clear), its message views
// and the senders of moderated messages. The administration opens a database handle of its own
// for each call, so it never waits behind the sending side's held connection.

#include <functional>

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/rfc822message.hpp"
#include "internal/plugins/smtpqueue/search.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_db.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/spool.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;

namespace {

// Runs `fn` on a new handle of the queue database, closed again on every way out.
Status OnOwnHandle(const Context& ctx, const std::function<Status(sqlitedb::Conn&)>& fn) {
  // `ctx` serves to find the configured database; the statements run later under a background
  // context. Opening also migrates, so `fn` can rely on the tables being there.
  auto db = getQueueDB(ctx);
  if (!db) return Fail(trace::Trace(db.error()));
  // The status lives outside the block so that the connection goes back to the pool before the
  // pool is closed, while the result of `fn` is still at hand afterwards.
  Status st;
  {
    auto conn = (*db)->Take(Context::Background());
    st = conn ? fn(**conn) : Fail(conn.error());
  }
  (*db)->Close();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Runs the statements of `fn` in one read transaction on a handle of their own.
Status ReadOnOwnHandle(const Context& ctx, const std::function<Status(sqlitedb::Conn&)>& fn) {
  return OnOwnHandle(ctx, [&](sqlitedb::Conn& conn) {
    // The statements of one `fn` share a transaction, so they see the same state of the queue even
    // while the sending side writes.
    return sqlitedb::InSavepoint(Context::Background(), conn, [&] { return fn(conn); });
  });
}

// The same in one write transaction.
Status WriteOnOwnHandle(const Context& ctx, const std::function<Status(sqlitedb::Conn&)>& fn) {
  return OnOwnHandle(ctx, [&](sqlitedb::Conn& conn) {
    return sqlitedb::InWriteTx(Context::Background(), conn, [&] { return fn(conn); });
  });
}

// The count `sql` yields.
Result<int64_t> Count(sqlitedb::Conn& conn, std::string_view sql, const sqlitedb::Args& args = {}) {
  auto v = sqlitedb::QueryFirst<int64_t>(Context::Background(), conn, sql, args);
  if (!v) return Fail(trace::Trace(v.error()));
  // A query that yields no row counts as 0; a failed query has already returned its error.
  return v->value_or(0);
}

}  // namespace

// The three counts come from one transaction and so agree with each other: items with retry counts
// 0, 0 and 3 give All 3, Recent 2 and Failed 1.
Result<QueueCounts> sqlitefilesQ::QueueStatus(const Context& ctx) {
  QueueCounts counts;
  auto st = ReadOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) -> Status {
    // Each statement is paired with the field that receives its count.
    for (auto [sql, out] : {std::pair{"select count() from queue", &counts.All},
                            std::pair{"select count() from queue where retry_count = 0", &counts.Recent},
                            std::pair{"select count() from queue where retry_count > 0", &counts.Failed}}) {
      auto n = Count(conn, sql);
      if (!n) return Fail(trace::Trace(n.error()));
      *out = *n;
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return counts;
}

Result<std::pair<std::vector<types::QueueItem>, int64_t>> sqlitefilesQ::PeekQueueItems(
    const Context& ctx, const types::Pagination& page) {
  // A search of blanks still counts as a search; its pattern "%%" matches any address.
  const bool search = !page.Search.empty();
  const std::string pattern = search ? SearchPattern(page.Search) : std::string();
  int64_t offset = 0;
  // Pages count from 1: page 3 of size 20 skips 40 items, page 1 skips none. A product beyond 64
  // bits is refused instead of wrapping round to some other page.
  if (__builtin_mul_overflow(page.PageSize, page.PageNum - 1, &offset)) {
    return Fail(trace::Errorf("page {} of size {} is out of range", page.PageNum, page.PageSize));
  }
  // SQLite reads a negative limit as none, and a negative offset as 0.
  const int64_t limit = page.PageSize == 0 ? -1 : page.PageSize;

  int64_t total = 0;
  auto st = ReadOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) -> Status {
    // The total covers all matching items, not just those on the page, so its condition must stay
    // the same as that of the listing below. The pattern is bound twice, once for each address
    // column.
    auto n = search ? Count(conn,
                            "select count() from queue where sender_email like ? or rcpt_email like ?",
                            {pattern, pattern})
                    : Count(conn, "select count() from queue");
    if (!n) return Fail(trace::Trace(n.error()));
    total = *n;
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));

  std::vector<types::QueueItem> items;
  st = ReadOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) -> Status {
    const auto onRow = [&](const sqlitedb::Stmt& s) -> Status {
      // The statements below do not select meta, so ReadItem must not look for an eleventh column.
      auto item = ReadItem(s, false);
      if (!item) return Fail(trace::Trace(item.error()));
      items.push_back(std::move(*item));
      return {};
    };
    const Context bg = Context::Background();
    if (search) {
      // The column order is the one ReadItem expects, and the values are bound in the order of the
      // question marks: both patterns, then limit and offset.
      return conn.ExecCached(
          bg,
          "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
          "rcpt_email from queue where sender_email like ? or rcpt_email like ? order by "
          "recv_time limit ? offset ?",
          {pattern, pattern, limit, offset}, onRow);
    }
    return conn.ExecCached(
        bg,
        "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
        "rcpt_email from queue order by recv_time limit ? offset ?",
        {limit, offset}, onRow);
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return std::pair{std::move(items), total};
}

// Lowers each count by one and clears the time of the last try: 3 becomes 2, and 1 becomes 0,
// which QueueStatus then counts as Recent. Items at 0 are left alone, so no count turns negative
// here.
Status sqlitefilesQ::RetryAll(const Context& ctx) {
  auto st = WriteOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) {
    return conn.ExecCached(
        Context::Background(),
        "update queue set retry_count = retry_count - 1, last_try_time = 0 where retry_count > 0");
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The same step for one item. An unknown id, or an item with count 0, changes nothing and is still
// success.
Status sqlitefilesQ::RetryMessage(const Context& ctx, std::string_view itemId) {
  auto st = WriteOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) {
    return conn.ExecCached(Context::Background(),
                           "update queue set retry_count = retry_count - 1, last_try_time = 0 "
                           "where id = ? and retry_count > 0",
                           {itemId});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Rows go first, in one transaction, and their files after it, so a failure in between leaves
// files without rows rather than rows whose file is gone. With `all` false, just the items with a
// retry count above 0 are cleared.
Status sqlitefilesQ::ClearAll(const Context& ctx, bool all) {
  std::vector<std::string> names;
  auto st = WriteOnOwnHandle(ctx, [&](sqlitedb::Conn& conn) -> Status {
    const Context bg = Context::Background();
    auto collected = sqlitedb::QueryColumn<std::string>(
        bg, conn, all ? "select file_name from queue" : "select file_name from queue where retry_count > 0");
    if (!collected) return Fail(trace::Trace(collected.error()));
    // A row naming something else than a spool file stops the whole clear before anything goes.
    for (const auto& name : *collected) {
      if (auto c = CheckSpoolFileName(name); !c) return Fail(trace::Trace(c.error()));
    }
    names = std::move(*collected);
    // The condition must match that of the select above; in one write transaction both statements
    // then cover the same rows, and each deleted row has its name in `names`.
    return conn.ExecCached(bg, all ? "delete from queue" : "delete from queue where retry_count > 0");
  });
  if (!st) return Fail(trace::Trace(st.error()));
  auto folder = SpoolFolder(ctx);
  if (!folder) return Fail(trace::Trace(folder.error()));
  for (const auto& name : names) {
    // The first file that cannot be removed ends the call with its error; the rows are already
    // deleted by then.
    if (auto r = RemoveSpoolFile(*folder, name, true); !r) return Fail(trace::Trace(r.error()));
  }
  return {};
}

Result<std::unique_ptr<common::message::ImapMessage>> sqlitefilesQ::GetAsImapMessage(
    const Context&, std::shared_ptr<common::message::MessageReaderWriter> source) {
  // The context plays no part here. A null source or an unreadable header comes back as the view's
  // error.
  auto view = NewRfc822Message(std::move(source));
  if (!view) return Fail(trace::Trace(view.error()));
  return std::move(*view);
}

Result<int64_t> sqlitefilesQ::AddModeratedMsgSender(const Context& ctx, std::string_view sender) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // The current time in nanoseconds serves as the key; the caller needs the returned value to read
  // or delete the entry later.
  const int64_t id = common::timeutil::Time::Now().UnixNano();
  if (auto st = (*conn)->ExecCached(ctx, "insert into moderated_messages(id, sender) values (?, ?)",
                                    {id, sender});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return id;
}

Result<std::string> sqlitefilesQ::GetModeratedMsg(const Context& ctx, int64_t id) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto sender = sqlitedb::QueryFirst<std::string>(
      ctx, **conn, "select sender from moderated_messages where id = ? limit 1", {id});
  if (!sender) return Fail(trace::Trace(sender.error()));
  // The outer result tells whether the query worked, the inner one whether there was a row; an
  // unknown id is an error here, not an empty sender.
  if (!*sender) return Fail(trace::Errorf("no moderated message {}", id));
  return std::move(**sender);
}

Status sqlitefilesQ::DeleteModeratedMsg(const Context& ctx, int64_t id) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Deleting an id that has no row is success, so the call can be repeated.
  if (auto st = (*conn)->ExecCached(ctx, "delete from moderated_messages where id = ?", {id}); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
