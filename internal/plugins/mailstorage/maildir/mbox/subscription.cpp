/*
 * Keeps a mailbox's subscribed folder names and its sent-message counters in two SQLite files,
 * both opened through one helper. The subscription side holds one connection for the life of its
 * object: the factory creates the table, seeds the default names and only then hands the
 * connection over. The counter side holds no state between calls; an operation opens the file,
 * makes sure that its single row exists, runs one statement and lets the connection go. Errors
 * from the helpers are passed up, with trace information added on the way.
 */
#include "internal/plugins/mailstorage/maildir/mbox/subscription.hpp"

#include <algorithm>
#include <charconv>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::sqlitedb::Conn;
using common::sqlitedb::InSavepoint;
using common::sqlitedb::InWriteSavepoint;
using common::sqlitedb::QueryFirst;

namespace {

// The path becomes a file URI, so characters such as "?" or "#" in a directory name have to be
// escaped there and not read as URI parameters. NoFollow makes SQLite refuse a database path that
// is a symbolic link.
Result<Conn> openIn(std::string_view inboxDir, std::string_view fileName) {
  auto uri = common::sqlitedb::FileURI(common::fsutil::JoinPath(inboxDir, fileName));
  if (!uri) return Fail(trace::Trace(uri.error()));
  auto conn = Conn::OpenURI(*uri, common::sqlitedb::kDefaultOpenFlags | common::sqlitedb::OpenFlags::NoFollow);
  if (!conn) return Fail(trace::Trace(conn.error()));
  return conn;
}

Result<std::vector<std::string>> subscribed(const Context& ctx, Conn& conn) {
  auto names = common::sqlitedb::QueryColumn<std::string>(ctx, conn, "select folder from subscription");
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

// A plain insert with no test for an existing row; a caller that wants a name once must check
// first, as the seeding does. During seeding this savepoint nests inside the outer write
// savepoint.
Status subscribe(const Context& ctx, Conn& conn, std::string_view name) {
  return InSavepoint(ctx, conn, [&] { return conn.ExecCached(ctx, "insert into subscription(folder) values(?)", {name}); });
}

// Must run after the table exists and inside the caller's write savepoint, so that no other
// connection can add names between the read and the inserts. Errors go back without a trace here
// because newSubscription adds it.
Status seedSubscriptions(const Context& ctx, std::string_view root, std::string_view domain, Conn& conn) {
  auto names = subscribed(ctx, conn);
  if (!names) return Fail(names.error());
  const auto has = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  // This runs at each opening, not just the first, so an INBOX that was unsubscribed comes back at
  // the next opening, as a new last row.
  if (!has("INBOX")) {
    if (auto st = subscribe(ctx, conn, "INBOX"); !st) return st;
  }
  auto special = tools::GetDefDirs(ctx, root, domain);
  if (!special) return Fail(special.error());
  // Tested against the names read before this seeding: a name two roles share goes in twice.
  for (const auto& [role, name] : *special) {
    // The comparison has to use the encoded form, since that is what the table holds: "Архив" is
    // looked up and stored as "&BBAEQARFBDgEMg-".
    const std::string utf7 = common::helpers::ToImap4Utf7(name);
    if (has(utf7)) continue;
    if (auto st = subscribe(ctx, conn, utf7); !st) return st;
  }
  return {};
}

// The counter database of `inboxDir`, with its table and its one row. Made under the write lock,
// and only when missing, since every counter operation opens the database again.
Result<Conn> openCounters(const Context& ctx, std::string_view inboxDir) {
  auto conn = openIn(inboxDir, dailySentMsgCountDBFileName);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Every operation opens, commits and closes: with a sync at each commit the counters of a busy
  // mailbox would cost several disk flushes per message. In write-ahead-log mode NORMAL syncs at
  // checkpoints only; a commit survives a crash of the process, and a power loss can only take
  // back the last increases, never damage the file.
  if (auto st = conn->ExecScript(ctx, "PRAGMA synchronous = NORMAL;"); !st) return Fail(trace::Trace(st.error()));
  // The table is looked up in the schema first, because counting the rows of a missing table would
  // be an SQL error and not a zero.
  auto ready = QueryFirst<int64_t>(ctx, *conn, "select count(*) from sqlite_master where type = 'table' and name = 'daily_sent_msg_count'");
  if (!ready) return Fail(trace::Trace(ready.error()));
  if (ready->value_or(0) > 0) {
    ready = QueryFirst<int64_t>(ctx, *conn, "select count(*) from daily_sent_msg_count");
    if (!ready) return Fail(trace::Trace(ready.error()));
    // The usual way out: table and row are both there, so no write lock is taken.
    if (ready->value_or(0) > 0) return conn;
  }
  // Two callers may both have found the table or row missing and arrive here in turn. The
  // conditions in the two statements are tested again under the lock, so the second caller changes
  // nothing.
  auto st = InWriteSavepoint(ctx, *conn, [&]() -> Status {
    if (auto r = conn->ExecCached(ctx, "create table if not exists daily_sent_msg_count "
                                       "(internal_count integer not null, external_count integer not null)");
        !r) {
      return r;
    }
    // There must be one row and no more: the updates have no where clause and would change all
    // rows, while the read looks at a single one.
    return conn->ExecCached(ctx, "insert into daily_sent_msg_count(internal_count, external_count) select 0, 0 "
                                 "where not exists (select 1 from daily_sent_msg_count)");
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return conn;
}

// Runs `sql` on the counter database of `inboxDir` in a savepoint; the database is closed after.
Status updateCounters(const Context& ctx, std::string_view inboxDir, std::string_view sql,
                      const common::sqlitedb::Args& args) {
  auto conn = openCounters(ctx, inboxDir);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = InSavepoint(ctx, *conn, [&] { return conn->ExecCached(ctx, sql, args); });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

Status subscription::Close(const Context&) {
  conn_.Close();
  return {};
}

Status subscription::Subscribe(const Context& ctx, std::string_view name) {
  if (auto st = subscribe(ctx, conn_, name); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<std::string>> subscription::Subscribed(const Context& ctx) {
  auto names = subscribed(ctx, conn_);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

Status subscription::Unsubscribe(const Context& ctx, std::string_view name) {
  auto st = InSavepoint(ctx, conn_, [&] { return conn_.ExecCached(ctx, "delete from subscription where folder = ?", {name}); });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::unique_ptr<subscription>> newSubscription(const Context& ctx, std::string_view root,
                                                      std::string_view inboxDir, std::string_view domain) {
  auto conn = openIn(inboxDir, subscriptionDBFileName);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = conn->ExecScript(ctx, "PRAGMA foreign_keys = on;"); !st) return Fail(trace::Trace(st.error()));
  // The table is created in a step of its own, ahead of the seeding, which starts by reading it.
  auto st = InSavepoint(ctx, *conn, [&] {
    return conn->ExecCached(ctx, "create table if not exists subscription (id integer primary key, folder text not null)");
  });
  if (!st) return Fail(trace::Trace(st.error()));
  st = InWriteSavepoint(ctx, *conn, [&] { return seedSubscriptions(ctx, root, domain, *conn); });
  if (!st) return Fail(trace::Trace(st.error()));
  // The connection moves into the object only after seeding succeeded; on the earlier returns it
  // is still local and goes away with this call.
  return std::make_unique<subscription>(std::move(*conn));
}

Status ResetDailySentMsgCount(const Context& ctx, std::string_view inboxDir) {
  auto st = updateCounters(ctx, inboxDir, "update daily_sent_msg_count set internal_count = 0, external_count = 0", {});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The sums are formed by SQLite from the stored values and not from numbers read earlier, so two
// simultaneous calls adding 1 and 2 together add 3.
Status IncDailySentMsgCount(const Context& ctx, std::string_view inboxDir, int64_t internalCount,
                            int64_t externalCount) {
  auto st = updateCounters(ctx, inboxDir,
                           "update daily_sent_msg_count set internal_count = ? + internal_count, "
                           "external_count = ? + external_count",
                           {internalCount, externalCount});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<int64_t> GetDailySentMsgCount(const Context& ctx, std::string_view inboxDir, DailySentMsgCounter counter) {
  // The counter kind picks one of two fixed statements; no column name is ever formed from text.
  const std::string_view sql = counter == DailySentMsgCounter::Internal
                                   ? "select internal_count from daily_sent_msg_count limit 1"
                                   : "select external_count from daily_sent_msg_count limit 1";
  auto conn = openCounters(ctx, inboxDir);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Read as text and parsed here, because an integer column in SQLite can still hold text or a
  // fraction.
  auto text = QueryFirst<std::optional<std::string>>(ctx, *conn, sql);
  if (!text) return Fail(trace::Trace(text.error()));
  // A missing row and a null cell both become the empty text, which fails to parse and so gives 0.
  const std::string value = text->value_or(std::nullopt).value_or("");
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be used up: for "12abc" the parser yields 12 and stops at "a", and this
  // test turns the result into 0. Numbers too large for int64_t also give 0.
  if (ec != std::errc() || end != value.data() + value.size()) n = 0;
  return n;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
