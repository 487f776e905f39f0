// The PostgreSQL SMTP queue "pgsqlSmtpQueue": the outgoing mail of every node of a cluster in one
// PostgreSQL database. The plug-in object with its identity and settings, opening the database
// with its migrations, the connection test and the ping-before-use with reconnect (pgsql.cpp); the
// queue operations (queue.cpp); administration and moderated senders (admin.cpp).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"
#include "internal/plugins/smtpqueue/records.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

inline constexpr std::string_view Name = "pgsqlSmtpQueue";
inline constexpr std::string_view Desc = "PostgreSQL smtp queue";
inline constexpr int PType = base::PTypeSmtpQueue;
// "plugins|3|pgsqlSmtpQueue": every setting of this plug-in is "<root>|<field>".
extern const std::string sdbPluginRoot;

// The text of a ping that fails within the cool-down after a failed reconnect.
inline constexpr std::string_view kReconnectWaitText =
    "previous reconnect attempt failed. waiting reconnect timeout";

// The pool and the settings record (ConnParams) are shared by every caller; all operations may
// run from many threads at once, and from many nodes on one database.
class pgsqlQ final : public Plugin {
public:
  // `now` is the clock of the reconnect cool-down; null: the steady clock.
  explicit pgsqlQ(common::pgdb::ReconnectOptions::SteadyNow now = nullptr);
  ~pgsqlQ() override;

  // --- Identity and settings (the key is ignored: a queue has one record) -----------------
  Status DelSettings(const Context& ctx, std::string_view key) override;  // does nothing
  Result<std::string> GetDesc(const Context& ctx) override;
  // Host "localhost", Port 5432, Db "vesk_smtp_queue", User "postgres", Pass "", MaxConn 5,
  // MaxQueueItems 20.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  // A ConnParams read from the active settings store.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view key) override;
  // Copies the node identifier of the system configuration; opens nothing. Always true.
  bool Init(const Context& ctx) override;
  // Writes a ConnParams into the active settings store, MaxConn raised to at least 3; any other
  // record is an error and writes nothing.
  Status SetSettings(const Context& ctx, std::string_view key,
                     const base::SettingsRecord& settings) override;

  // --- Database ---------------------------------------------------------------------------
  // Tests connection values without storing them: creates and drops a table "foo_bar" in one
  // transaction on a pool of its own. `dir` is ignored.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int64_t maxConn,
               int64_t port) override;
  // Closes the pool, if any; the next ping reconnects. Always succeeds.
  Status Close(const Context& ctx) override;
  // The Host setting.
  Result<std::string> GetHost(const Context& ctx) override;
  // Reads the stored settings, makes a new pool from them and migrates the database.
  Status Open(const Context& ctx) override;

  // --- Queue (each pings first, except where said) ---------------------------------------
  // Stores one item for `recipient`: a new random id, the message's fields and meta (JSON null
  // without meta), and as its bytes `header`, an "X-Blacklisted-At: " line naming the block lists
  // when the message was listed on any, and the whole message. Item and bytes are written in one
  // transaction. A message without a payload is an error.
  Status AddMessage(const Context& ctx, std::string_view recipient, std::string_view header,
                    const types::QueueMessage& message) override;
  // Claims up to MaxQueueItems due items, oldest receipt first, and returns them with their meta.
  // An item is due when its last try lies at least the delay of its retry count (0 for a new
  // item, then the entries of SMTPRetryStrategy) in the past; an item tried more often than the
  // schedule has entries is never due. Claimed items, and rows another claim holds locked, are
  // skipped; an item is handed to exactly one claim until its claim is released.
  Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) override;
  // A new in-memory copy of the item's bytes at position 0; null (and no error) without the item.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, std::string_view itemId) override;
  // Stores the given retry count and last try time with this node's id and releases the claim.
  // A missing item changes nothing and succeeds.
  Status UpdateQueueRetry(const Context& ctx, std::string_view itemId, int64_t retryCount,
                          int64_t lastTryTime) override;
  // Deletes the item with its bytes and its claim; a missing item succeeds.
  Status DeleteQueueItem(const Context& ctx, std::string_view itemId) override;
  // Releases claims older than QueueSendTimeoutSec (strictly), skipping claims locked elsewhere.
  // No ping.
  Status FinishProcess(const Context& ctx) override;
  // Whether the message was marked delivered to the recipient (compared in lower case) within
  // the last seven days; older marks are purged first.
  Result<bool> IsSeen(const Context& ctx, std::string_view messageId,
                      std::string_view recipient) override;
  // Marks the delivery (recipient in lower case) after the same purge; marking again keeps the
  // first mark's time.
  Status MarkAsSeen(const Context& ctx, std::string_view messageId,
                    std::string_view recipient) override;
  // A new empty in-memory buffer each; no database work.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) override;
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) override;

  // --- Administration (no ping) ----------------------------------------------------------
  // All items, items never tried, items tried at least once: three separate counts.
  Result<QueueCounts> QueueStatus(const Context& ctx) override;
  // One page in receipt order and the number of all matching items. The search's words must
  // appear in this order, in any letter case, in the sender or the recipient. PageSize 0 means
  // every item; otherwise PageNum counts from 1. A page below 1 with a page size, or a negative
  // page size, is an error.
  Result<std::pair<std::vector<types::QueueItem>, int64_t>> PeekQueueItems(
      const Context& ctx, const types::Pagination& page) override;
  // Takes one try off every tried item (one item) and makes it due at once.
  Status RetryAll(const Context& ctx) override;
  Status RetryMessage(const Context& ctx, std::string_view itemId) override;
  // Deletes every item (all) or every tried item, with their bytes, in one transaction.
  Status ClearAll(const Context& ctx, bool all) override;
  // DeleteQueueItem without the ping.
  Status ClearMessage(const Context& ctx, std::string_view itemId) override;
  // The read-only view of the message in `source`; no database work.
  Result<std::unique_ptr<common::message::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<common::message::MessageReaderWriter> source) override;

  // --- Moderated senders (each pings first) ----------------------------------------------
  // Stores the sender under a new id (NewModeratedMsgID) and returns the id.
  Result<int64_t> AddModeratedMsgSender(const Context& ctx, std::string_view sender) override;
  // The sender under the id; a missing id is the traced pgdb::ErrNoRows.
  Result<std::string> GetModeratedMsg(const Context& ctx, int64_t id) override;
  // A missing id succeeds.
  Status DeleteModeratedMsg(const Context& ctx, int64_t id) override;

  // Kept for callers of the old command interface: always the traced "deprecated".
  Status Do(const Context& ctx, std::string_view command,
            const std::map<std::string, std::any>& args);

private:
  friend struct PgsqlQTestPeer;

  // A usable pool for the queue operations: creates it from the last Open's values when there is
  // none, and after a failed ping closes it and connects and migrates anew, at most once per
  // cool-down of 5 seconds while the server stays unreachable. A ping that failed because `ctx`
  // ended is returned as it is, without a reconnect.
  Result<std::shared_ptr<common::pgdb::Pool>> ping(const Context& ctx);
  // The current pool without a ping (operations that do not ping); ErrNotOpened without one.
  Result<std::shared_ptr<common::pgdb::Pool>> currentPool() const;
  std::string node() const;

  common::pgdb::ReconnectingPool conn;
  mutable std::mutex mu_;  // guards nodeId
  std::string nodeId;
};

}  // namespace vesk::plugins::smtpqueue::pgsql
