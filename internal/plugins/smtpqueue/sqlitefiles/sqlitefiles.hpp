// The file queue "sqliteFilesSmtpQueue" of a single node: queue items, the duplicate-delivery map
// and the moderated senders in one SQLite database, each queued message's bytes in a spool file
// of its own. The plug-in object: its identity and settings, opening the database and the
// directory test here; the queue operations in queue_items.cpp, the administration and the
// moderated senders in queue_admin.cpp.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/sqlitedb/pool.hpp"
#include "internal/types/queue.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"
#include "internal/plugins/smtpqueue/records.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

inline constexpr std::string_view Name = "sqliteFilesSmtpQueue";
inline constexpr std::string_view Desc = "Sqlite metadata and message files";
inline constexpr int PType = base::PTypeSmtpQueue;
// "plugins|3|sqliteFilesSmtpQueue": the plug-in's one setting is "<root>|SMTPQueueDir".
extern const std::string sdbPluginRoot;

// All operations may run from many threads at once; those on the held database run one at a
// time, since it has one connection.
class sqlitefilesQ final : public Plugin {
public:
  sqlitefilesQ() = default;
  ~sqlitefilesQ() override;

  // --- Identity and settings (the key is ignored: a queue has one record) -----------------
  Status DelSettings(const Context& ctx, std::string_view key) override;  // does nothing
  Result<std::string> GetDesc(const Context& ctx) override;
  // The data directory of the main configuration followed by "/queue".
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // A PathParams read from the active settings store.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  bool Init(const Context& ctx) override;  // nothing to prepare; true
  // Writes a PathParams into the active settings store; any other record is an error and writes
  // nothing.
  Status SetSettings(const Context& ctx, std::string_view key,
                     const base::SettingsRecord& settings) override;

  // --- Database ---------------------------------------------------------------------------
  // Tests whether `dir` can hold a queue: makes it, writes and removes a file "temp.file" and a
  // database "temp.sqlite3" with a table in it. The other values are ignored; nothing of the
  // object or its settings changes. Failures to make the directory or the file come untraced.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int64_t maxConn,
               int64_t port) override;
  // Closes the held database, if any.
  Status Close(const Context& ctx) override;
  // Nothing to give back: this queue hands out no claims. Always succeeds.
  Status FinishProcess(const Context& ctx) override;
  // "": the queue has no database server.
  Result<std::string> GetHost(const Context& ctx) override;
  // Opens the configured queue database (see getQueueDB) and holds it until Close; a failure
  // leaves no database held.
  Status Open(const Context& ctx) override;

  // --- Queue operations (queue_items.cpp) --------------------------------------------------
  // The operations on the held database fail with "the smtp queue was not opened" before Open.
  // Their statements run with a background context, so that a caller giving up cannot cut a
  // write short; the moderated-sender operations take the caller's context.

  // Writes header, the "X-Blacklisted-At: " line when the message was listed, and the message to
  // a new spool file, syncs the file and the folder "spool", then inserts the item's row. A
  // failure removes the spool file again; a failed insert (or spool file) is "add failed".
  Status AddMessage(const Context& ctx, std::string_view recipient, std::string_view header,
                    const types::QueueMessage& message) override;
  // Every item, in no particular order, whether due or not: this queue claims nothing, so the
  // caller picks the due ones. Meta stored as JSON null comes back as an empty MessageMeta. A
  // meta that cannot be read is an error naming the item.
  Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) override;
  // The item's spool file, opened read-write at its start. An id without a row and a row whose
  // file is missing are errors; no file is ever created here.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, std::string_view itemId) override;
  // Sets the retry count and last try time; an id without a row changes nothing.
  Status UpdateQueueRetry(const Context& ctx, std::string_view itemId, int64_t retryCount,
                          int64_t lastTryTime) override;
  // Deletes the row, then its spool file. An id without a row succeeds; a file that cannot be
  // removed (a missing one too) is reported although the row is gone.
  Status DeleteQueueItem(const Context& ctx, std::string_view itemId) override;
  // The seven-day duplicate-delivery map; the recipient is lower-cased.
  Result<bool> IsSeen(const Context& ctx, std::string_view messageId,
                      std::string_view recipient) override;
  Status MarkAsSeen(const Context& ctx, std::string_view messageId,
                    std::string_view recipient) override;
  // A new, empty spool file.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) override;
  // A new, empty in-memory buffer.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) override;

  // --- Administration and moderated senders (queue_admin.cpp) -----------------------------
  // Each administration operation opens a database handle of its own and closes it.

  // The three counts, read in one transaction.
  Result<QueueCounts> QueueStatus(const Context& ctx) override;
  // Items in receipt order, matched case-insensitively (ASCII letters) against sender and
  // recipient; page size 0 (or below) means no limit, a page number below 1 the first page.
  // Meta is not read.
  Result<std::pair<std::vector<types::QueueItem>, int64_t>> PeekQueueItems(
      const Context& ctx, const types::Pagination& page) override;
  // Takes one try off every tried item (or the one item) and makes it due at once.
  Status RetryAll(const Context& ctx) override;
  Status RetryMessage(const Context& ctx, std::string_view itemId) override;
  // Deletes every item (all) or the tried ones in one transaction, then their spool files; files
  // already gone are skipped.
  Status ClearAll(const Context& ctx, bool all) override;
  // DeleteQueueItem without the vacuum guard.
  Status ClearMessage(const Context& ctx, std::string_view itemId) override;
  // The shared read-only view of the message in `source`; no source is an error.
  Result<std::unique_ptr<common::message::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<common::message::MessageReaderWriter> source) override;
  // The id is the current Unix time in nanoseconds.
  Result<int64_t> AddModeratedMsgSender(const Context& ctx, std::string_view sender) override;
  // An id without a row is an error.
  Result<std::string> GetModeratedMsg(const Context& ctx, int64_t id) override;
  // An id without a row succeeds.
  Status DeleteModeratedMsg(const Context& ctx, int64_t id) override;

  // Kept for callers of the old command interface: always the traced "deprecated".
  Status Do(const Context& ctx, std::string_view command,
            const std::map<std::string, std::any>& args);

private:
  friend struct SqlitefilesQTestPeer;

  // A connection of the held database; "the smtp queue was not opened" without one.
  Result<common::sqlitedb::PooledConn> heldConn(const Context& ctx) const;
  // The held connection after the vacuum guard.
  Result<common::sqlitedb::PooledConn> guardedConn(const Context& ctx) const;
  // The held connection after the expired entries of the duplicate-delivery map were removed
  // and the vacuum guard ran.
  Result<common::sqlitedb::PooledConn> seenMapConn(const Context& ctx) const;
  // DeleteQueueItem on a connection, with or without the guard run first.
  Status deleteItem(const Context& ctx, std::string_view itemId, bool guard);

  mutable std::mutex mu_;  // guards db
  // The database opened by Open, one connection; none before Open, after a failed Open and
  // after Close.
  std::shared_ptr<common::sqlitedb::Pool> db;
};

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
