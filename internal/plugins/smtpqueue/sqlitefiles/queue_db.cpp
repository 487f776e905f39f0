/*
 * Opens the queue's SQLite file, prepares it for use, vacuums it from time to time and turns its
 * rows into queue items. A new handle is made in a fixed order: settings folder, file, migrations,
 * system row; it is handed out when all of them are in place. The system row holds the time that
 * the vacuum check compares with the clock, so that check fails on a database without one. Rows
 * are read by column position, which ties the reader to the column order of the selects.
 */
#include "internal/plugins/smtpqueue/sqlitefiles/queue_db.hpp"

#include <optional>

#include "internal/common/format/format.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/migrate/migrate.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/tools/settings.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;

namespace {

// Runs on the connection before its first use; the journal mode comes with the open flags.
constexpr std::string_view kConnPragmas = "PRAGMA foreign_keys=1; PRAGMA synchronous=NORMAL;";

}  // namespace

Result<std::shared_ptr<sqlitedb::Pool>> OpenQueueFile(const std::string& path) {
  auto uri = sqlitedb::FileURI(path);
  if (!uri) return Fail(trace::Trace(uri.error()));
  auto pool = sqlitedb::Pool::Open(*uri, sqlitedb::kDefaultOpenFlags, 1, std::string(kConnPragmas));
  if (!pool) return Fail(trace::Trace(pool.error()));
  return std::make_shared<sqlitedb::Pool>(std::move(*pool));
}

Result<std::shared_ptr<sqlitedb::Pool>> getQueueDB(const Context& ctx) {
  auto dir = tools::QueueDirSetting(sdbPluginRoot).Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  const std::string meta = common::fsutil::JoinPath(*dir, "meta");
  if (auto st = common::fsutil::MkdirAll(meta, 0700); !st) return Fail(trace::Trace(st.error()));
  auto db = OpenQueueFile(common::fsutil::JoinPath(meta, "smtp_queue.sqlite3"));
  if (!db) return Fail(trace::Trace(db.error()));

  const Context bg = Context::Background();
  // The pool has a single connection; this one goes back to it on return, before the caller takes
  // its own.
  auto conn = (*db)->Take(bg);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = migrate::Migrate(bg, **conn); !st) return Fail(trace::Trace(st.error()));
  auto rows = sqlitedb::QueryFirst<int64_t>(bg, **conn, "select count(*) from system");
  if (!rows) return Fail(trace::Trace(rows.error()));
  // Checked on every open, so an existing row and its vacuum time are kept and no second row is
  // added.
  if (rows->value_or(0) == 0) {
    if (auto st = (*conn)->Exec(bg, "insert into system default values;"); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return db;
}

Status infoVacuum(sqlitedb::Conn& conn) {
  const Context bg = Context::Background();
  std::optional<int64_t> vacuumTime;
  // The read transaction has to end before the vacuum below, because SQLite refuses to vacuum
  // inside a transaction.
  auto st = sqlitedb::InSavepoint(bg, conn, [&]() -> Status {
    auto v = sqlitedb::QueryFirst<int64_t>(bg, conn, "select vacuum_time from system limit 1");
    if (!v) return Fail(trace::Trace(v.error()));
    vacuumTime = *v;
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  if (!vacuumTime) return Fail(trace::Error("the queue database has no system row"));

  const int64_t now = common::timeutil::Time::Now().Unix();
  // With a stored time of 100000 the limit is 143200: at that second nothing happens yet, at
  // 143201 the database is vacuumed.
  if (*vacuumTime + kVacuumEverySeconds >= now) return {};
  if (auto v = conn.Exec(bg, "vacuum"); !v) return Fail(trace::Trace(v.error()));
  // The time is stored after the vacuum has succeeded, so a failed one is tried again by the next
  // call.
  st = sqlitedb::InWriteTx(bg, conn, [&]() -> Status {
    if (auto u = conn.Exec(bg, "update system set vacuum_time = ?", {now}); !u) {
      return Fail(trace::Trace(u.error()));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<types::QueueItem> ReadItem(const sqlitedb::Stmt& s, bool withMeta) {
  types::QueueItem item;
  // Both readers below skip their work once this holds a failure, so one check after all columns
  // is enough and reports the first column that could not be read.
  Status st;
  auto text = [&](int col, std::string& out) {
    if (!st) return;
    auto v = s.At<std::string>(col);
    if (!v) st = Fail(trace::Trace(v.error()));
    else out = std::move(*v);
  };
  auto integer = [&](int col, int64_t& out) {
    if (!st) return;
    auto v = s.At<int64_t>(col);
    if (!v) st = Fail(trace::Trace(v.error()));
    else out = *v;
  };
  int64_t tls = 0;
  text(0, item.QId);
  integer(1, item.RetryCount);
  integer(2, item.LastTryTimestamp);
  text(3, item.MessageId);
  text(4, item.Helo);
  text(5, item.Ip);
  integer(6, tls);
  integer(7, item.RecvTimestamp);
  text(8, item.SenderEmail);
  text(9, item.RcptEmail);
  if (!st) return Fail(st.error());
  // The flag is stored as an integer; any value but 0 means true.
  item.Tls = tls != 0;
  if (withMeta) {
    std::string meta;
    // Column 10 exists just in the selects that include meta, which is why the caller has to say
    // so.
    text(10, meta);
    if (!st) return Fail(st.error());
    auto decoded = types::ParseJson<types::MessageMeta>(meta);
    if (!decoded) {
      return Fail(trace::Errorf("meta of queue item {}: {}", common::format::Quote(item.QId),
                                decoded.error().Message()));
    }
    item.Meta = std::move(*decoded);
  }
  return item;
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
