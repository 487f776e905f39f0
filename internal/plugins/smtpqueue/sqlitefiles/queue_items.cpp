// The file queue's operations for the sending side: queuing a message for one recipient, listing
// the items, their spool files, retries and removal, and the seven-day duplicate-delivery map.
// They run on the held database, the vacuum guard first.

#include <fmt/format.h>

#include <filesystem>

#include "internal/common/format/format.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/helpers/message_id.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_db.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/spool.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/structs/file_reader_writer.hpp"
#include "internal/types/json.hpp"
#include "internal/types/message.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;

namespace {

// Seconds an entry of the duplicate-delivery map is kept.
constexpr int64_t kSeenForSeconds = 604800;

// The bytes of a queued message: the header bytes, the block lists the message's source was
// found on, and the message.
Result<std::string> StoredBytes(std::string_view header, const types::QueueMessage& message) {
  // A missing payload is refused here, before a spool file is created.
  if (!message.Payload) return Fail(trace::Error("the message has no payload"));
  auto full = message.Payload->GetFullPayload();
  if (!full) return Fail(trace::Trace(full.error()));
  // The caller's header comes first, the list line after it and the message's own bytes last.
  // `header` must therefore end with a line break and hold no blank line, or the fields after it
  // would run into its last line or fall into the body. Lists a and b give "X-Blacklisted-At: a,
  // b".
  std::string out(header);
  if (!message.ListedAt.empty()) {
    out += fmt::format("X-Blacklisted-At: {}\r\n", fmt::join(message.ListedAt, ", "));
  }
  out += *full;
  return out;
}

// Writes `bytes` to the new spool file and makes them durable: the file and its folder synced,
// then the file closed.
Status WriteSpool(structs::fileReaderWriter& rw, std::string_view bytes) {
  if (auto w = rw.Write(bytes); !w) return Fail(trace::Trace(w.error()));
  if (auto s = rw.Sync(); !s) return Fail(trace::Trace(s.error()));
  if (auto c = rw.Close(); !c) return Fail(trace::Trace(c.error()));
  // Syncing the file secures its contents but not its directory entry; without syncing the folder
  // too, a power loss could leave a row whose file is missing.
  const std::string folder = std::filesystem::path(rw.Name()).parent_path().string();
  if (auto s = common::fsutil::SyncDir(folder); !s) return Fail(trace::Trace(s.error()));
  return {};
}

// The spool file name of an item; none when the item has no row.
Result<std::optional<std::string>> ItemFileName(sqlitedb::Conn& conn, std::string_view itemId) {
  const Context bg = Context::Background();
  // Stays empty when the query finds no row, which callers must tell apart from a failed query.
  std::optional<std::string> name;
  auto st = sqlitedb::InSavepoint(bg, conn, [&]() -> Status {
    auto v = sqlitedb::QueryFirst<std::string>(bg, conn, "select file_name from queue where id = ?",
                                               {itemId});
    if (!v) return Fail(trace::Trace(v.error()));
    name = std::move(*v);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return name;
}

// Removes the expired entries of the duplicate-delivery map.
Status deleteExpiredMidRcptMaps(sqlitedb::Conn& conn) {
  const Context bg = Context::Background();
  // At time 1000000 the limit is 395200: an entry of exactly that second is kept, an older one
  // goes.
  const int64_t oldest = common::timeutil::Time::Now().Unix() - kSeenForSeconds;
  return sqlitedb::InWriteTx(bg, conn, [&]() -> Status {
    if (auto st = conn.ExecCached(bg, "delete from id_rcpt_map where time < ?", {oldest}); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

}  // namespace

Result<sqlitedb::PooledConn> sqlitefilesQ::heldConn(const Context& ctx) const {
  std::shared_ptr<sqlitedb::Pool> pool;
  {
    // The lock covers just the copy of the pointer. Waiting for a connection while holding it
    // would block everyone else who needs `mu_`; the copy keeps the pool alive meanwhile.
    std::lock_guard lock(mu_);
    pool = db;
  }
  // A queue without a database is an error of its own, so that it is not mistaken for a failing
  // one.
  if (!pool) return Fail(trace::Trace(ErrNotOpened));
  auto conn = pool->Take(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  return std::move(*conn);
}

// The guard runs on the very connection that is handed out. If it fails, the caller gets the error
// and no connection, so its operation does not start.
Result<sqlitedb::PooledConn> sqlitefilesQ::guardedConn(const Context& ctx) const {
  auto conn = heldConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = infoVacuum(**conn); !st) return Fail(trace::Trace(st.error()));
  return std::move(*conn);
}

// The row is what makes a message queued, so it is written last, after the file is complete and
// durable. A crash before the insert leaves at most an unused file, not an item without its
// message.
Status sqlitefilesQ::AddMessage(const Context& ctx, std::string_view recipient,
                                std::string_view header, const types::QueueMessage& message) {
  {
    // The database is not needed while the file is written and synced: other callers use it
    // meanwhile.
    auto guarded = guardedConn(ctx);
    if (!guarded) return Fail(trace::Trace(guarded.error()));
  }
  auto bytes = StoredBytes(header, message);
  if (!bytes) return Fail(trace::Trace(bytes.error()));

  auto rw = structs::NewMsgReaderWriter(ctx, sdbPluginRoot);
  if (!rw) {
    // The cause goes to the journal; the caller sees the plain "add failed", as for a failed
    // insert below.
    common::journal::Debug(rw.error());
    return Fail(NewError("add failed"));
  }
  // From here on a failure takes the spool file with it: no row will ever name it.
  auto discard = [&](Error err) -> Status {
    // A failed removal is just noted in the journal, so that the caller gets the error that led
    // here.
    if (auto d = (*rw)->Destroy(); !d) common::journal::Debug(d.error());
    return Fail(std::move(err));
  };
  if (auto st = WriteSpool(**rw, *bytes); !st) return discard(trace::Trace(st.error()));

  // The guard has already run for this message, so a plain connection is enough the second time.
  auto conn = heldConn(ctx);
  if (!conn) return discard(trace::Trace(conn.error()));
  // An item without meta is stored as JSON null, which ReadItem turns back into an empty meta.
  const std::string meta = message.Meta ? types::Json(*message.Meta).dump() : "null";
  // Each call makes its own id and spool file, so a message for two recipients becomes two items
  // that are retried and removed independently.
  const std::string id = common::helpers::NewUUIDHex();
  const Context bg = Context::Background();
  // Tells a failed insert, which the caller sees as "add failed", from a failure to prepare the
  // statement or to begin or commit the transaction, which is returned traced.
  bool insertFailed = false;
  auto st = sqlitedb::InWriteTx(bg, **conn, [&]() -> Status {
    auto stmt = (*conn)->Cached(
        "insert into queue(id, message_id, helo, ip, tls, sender_email, rcpt_email, file_name, "
        "meta)values(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return Fail(trace::Trace(stmt.error()));
    // The values follow the column list above one for one. Retry count, last try and receive time
    // are not in it and take the defaults of the table.
    Status run = stmt->Bind({id, message.ID, message.Helo, message.IP, message.TLS,
                             message.SenderEmail, recipient, (*rw)->FileName(),
                             sqlitedb::Blob{meta}});
    if (run) {
      if (auto step = stmt->Step(bg); !step) run = Fail(step.error());
    }
    if (!run) {
      insertFailed = true;
      return Fail(trace::Trace(run.error()));
    }
    return {};
  });
  if (!st) {
    if (!insertFailed) return discard(trace::Trace(st.error()));
    common::journal::Debug(st.error());
    return discard(NewError("add failed"));
  }
  return {};
}

// Reads the whole queue with meta, in no set order. One item that cannot be read fails the call,
// so the caller does not get a partial list.
Result<std::vector<types::QueueItem>> sqlitefilesQ::GetQueueItems(const Context& ctx) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const Context bg = Context::Background();
  std::vector<types::QueueItem> items;
  auto st = sqlitedb::InSavepoint(bg, **conn, [&]() -> Status {
    return (*conn)->ExecCached(
        bg,
        "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
        "rcpt_email,meta from queue",
        {}, [&](const sqlitedb::Stmt& s) -> Status {
          auto item = ReadItem(s, true);
          if (!item) return Fail(trace::Trace(item.error()));
          items.push_back(std::move(*item));
          return {};
        });
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return items;
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> sqlitefilesQ::GetQueueItemReaderWriter(
    const Context& ctx, std::string_view itemId) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto name = ItemFileName(**conn, itemId);
  if (!name) return Fail(trace::Trace(name.error()));
  // The connection is given back before the file is touched, so that disk work does not keep other
  // callers from the database.
  conn->Release();
  if (!*name) return Fail(trace::Errorf("queue item {} not found", common::format::Quote(itemId)));
  // The name comes from the database, so it is checked before it is combined with the folder and
  // opened.
  if (auto st = CheckSpoolFileName(**name); !st) return Fail(trace::Trace(st.error()));
  auto folder = SpoolFolder(ctx);
  if (!folder) return Fail(trace::Trace(folder.error()));
  auto rw = structs::OpenFileReaderWriter(ctx, *folder, **name);
  if (!rw) return Fail(trace::Trace(rw.error()));
  return std::shared_ptr<common::message::MessageReaderWriter>(std::move(*rw));
}

// Sets both values as given instead of counting up, so the caller works out the new count. An
// unknown id changes nothing and is still success.
Status sqlitefilesQ::UpdateQueueRetry(const Context& ctx, std::string_view itemId,
                                      int64_t retryCount, int64_t lastTryTime) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const Context bg = Context::Background();
  auto st = sqlitedb::InWriteTx(bg, **conn, [&]() -> Status {
    return (*conn)->ExecCached(bg, "update queue set retry_count = ?, last_try_time = ? where id = ?",
                               {retryCount, lastTryTime, itemId});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Shared by DeleteQueueItem, which runs the vacuum guard first, and ClearMessage, which goes
// without it.
Status sqlitefilesQ::deleteItem(const Context& ctx, std::string_view itemId, bool guard) {
  auto conn = guard ? guardedConn(ctx) : heldConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const Context bg = Context::Background();
  // The name is read and the row deleted in one transaction, so that no file is left behind
  // by a row that changed in between; a name this queue did not make deletes nothing.
  std::optional<std::string> name;
  auto st = sqlitedb::InWriteTx(bg, **conn, [&]() -> Status {
    auto v = sqlitedb::QueryFirst<std::string>(bg, **conn, "select file_name from queue where id = ?",
                                               {itemId});
    if (!v) return Fail(trace::Trace(v.error()));
    name = std::move(*v);
    // An item already gone is success with nothing left to do, so a removal can be repeated.
    if (!name) return {};
    if (auto c = CheckSpoolFileName(*name); !c) return Fail(trace::Trace(c.error()));
    return (*conn)->ExecCached(bg, "delete from queue where id = ?", {itemId});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  // The row is committed as deleted before the file goes: a stop in between leaves an unused file
  // rather than an item that cannot be opened.
  conn->Release();
  if (!name) return {};
  auto folder = SpoolFolder(ctx);
  if (!folder) return Fail(trace::Trace(folder.error()));
  if (auto r = RemoveSpoolFile(*folder, *name, false); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Status sqlitefilesQ::DeleteQueueItem(const Context& ctx, std::string_view itemId) {
  if (auto st = deleteItem(ctx, itemId, true); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// An administrator clearing one item goes through the same removal as the sending side, but does
// not wait for a vacuum.
Status sqlitefilesQ::ClearMessage(const Context& ctx, std::string_view itemId) {
  if (auto st = deleteItem(ctx, itemId, false); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Expired entries are removed before each lookup or marking, so a delivery more than seven days
// old no longer counts as seen. The vacuum check comes after that, so a vacuum that is due can
// also reclaim their space.
Result<sqlitedb::PooledConn> sqlitefilesQ::seenMapConn(const Context& ctx) const {
  auto conn = heldConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = deleteExpiredMidRcptMaps(**conn); !st) return Fail(trace::Trace(st.error()));
  if (auto st = infoVacuum(**conn); !st) return Fail(trace::Trace(st.error()));
  return std::move(*conn);
}

Result<bool> sqlitefilesQ::IsSeen(const Context& ctx, std::string_view messageId,
                                  std::string_view recipient) {
  auto conn = seenMapConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const std::string rcpt = common::helpers::unicode::ToLower(recipient);
  const Context bg = Context::Background();
  int64_t count = 0;
  auto st = sqlitedb::InSavepoint(bg, **conn, [&]() -> Status {
    auto v = sqlitedb::QueryFirst<int64_t>(
        bg, **conn, "select count() from id_rcpt_map where id = ? and rcpt = ?", {messageId, rcpt});
    if (!v) return Fail(trace::Trace(v.error()));
    count = v->value_or(0);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return count > 0;
}

Status sqlitefilesQ::MarkAsSeen(const Context& ctx, std::string_view messageId,
                                std::string_view recipient) {
  auto conn = seenMapConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  const std::string rcpt = common::helpers::unicode::ToLower(recipient);
  const Context bg = Context::Background();
  auto st = sqlitedb::InWriteTx(bg, **conn, [&]() -> Status {
    // The time is left to the default of the column. Where the pair conflicts with an existing
    // entry, that entry stays as it is, its time included, so marking again does not prolong it.
    return (*conn)->ExecCached(bg, "insert or ignore into id_rcpt_map(id, rcpt) values(?, ?)",
                               {messageId, rcpt});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> sqlitefilesQ::GetNewMsgReaderWriter(
    const Context& ctx) {
  // Just the file is made here; no row names it, so it is not part of the queue.
  auto rw = structs::NewMsgReaderWriter(ctx, sdbPluginRoot);
  if (!rw) return Fail(trace::Trace(rw.error()));
  return std::shared_ptr<common::message::MessageReaderWriter>(std::move(*rw));
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> sqlitefilesQ::GetTempReaderWriter(
    const Context&) {
  // Temporary data lives in memory, so this needs neither the settings nor the spool folder.
  return std::shared_ptr<common::message::MessageReaderWriter>(common::helpers::NewBytesReaderWriter());
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
