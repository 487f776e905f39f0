// The SMTP-queue interface (plug-in kind 3): outgoing mail held one item per recipient until
// delivery, with its administration and a duplicate-delivery map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/message/message_reader_writer.hpp"
#include "internal/types/queue.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::smtpqueue {

// What a queue's operations answer before Open or after Close: "the smtp queue was not opened".
extern const Error ErrNotOpened;

// What QueueStatus answers.
struct QueueCounts {
  int64_t All = 0;     // every item
  int64_t Recent = 0;  // items never tried
  int64_t Failed = 0;  // items tried at least once

  friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};

// One SMTP queue. Its settings live under the queue plug-in's own key root, so the key of the
// settings operations is the empty string and is not looked at. The settings record is a
// ConnParams (PostgreSQL queue) or a PathParams (file queue).
class Plugin : public base::Plugin {
public:
  // Queues the message for one recipient; the header bytes are stored ahead of the message.
  virtual Status AddMessage(const Context& ctx, std::string_view recipient,
                            std::string_view header, const types::QueueMessage& message) = 0;
  // Records the sender of a message held for moderation and returns its id.
  virtual Result<int64_t> AddModeratedMsgSender(const Context& ctx, std::string_view sender) = 0;
  // Tests queue parameters before they are saved; each queue looks only at the values it uses.
  virtual Status Check(const Context& ctx, std::string_view dir, std::string_view host,
                       std::string_view db, std::string_view user, std::string_view password,
                       int64_t maxConn, int64_t port) = 0;
  // Deletes every item; with all false only the items that failed at least once.
  virtual Status ClearAll(const Context& ctx, bool all) = 0;
  // Deletes one item (administration).
  virtual Status ClearMessage(const Context& ctx, std::string_view itemId) = 0;
  // Closes the queue's database.
  virtual Status Close(const Context& ctx) = 0;
  // (DelSettings: key ignored.)
  // Forgets a moderated message's sender.
  virtual Status DeleteModeratedMsg(const Context& ctx, int64_t id) = 0;
  // Removes an item after its delivery.
  virtual Status DeleteQueueItem(const Context& ctx, std::string_view itemId) = 0;
  // Releases the claims of items whose delivery attempt outlasted the queue's send time-out.
  virtual Status FinishProcess(const Context& ctx) = 0;
  // A read-only IMAP message view of the raw message in `source`, which the view keeps and reads
  // from; the caller closes the source. A null source is an error.
  virtual Result<std::unique_ptr<common::message::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<common::message::MessageReaderWriter> source) = 0;
  // (GetDesc, GetEmptySettings.)
  // The host of the queue's database.
  virtual Result<std::string> GetHost(const Context& ctx) = 0;
  // The sender recorded under the id.
  virtual Result<std::string> GetModeratedMsg(const Context& ctx, int64_t id) = 0;
  // (GetName.)
  // A writable holder for a message being received.
  virtual Result<std::shared_ptr<common::message::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) = 0;
  // (GetPType: always 3.)
  // The stored message of an item; null when there is no such item.
  virtual Result<std::shared_ptr<common::message::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, std::string_view itemId) = 0;
  // The items to attempt now.
  virtual Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) = 0;
  // (GetSettings: key ignored.)
  // A temporary message holder.
  virtual Result<std::shared_ptr<common::message::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) = 0;
  // (Init.)
  // Whether that message was already delivered to that recipient.
  virtual Result<bool> IsSeen(const Context& ctx, std::string_view messageId,
                              std::string_view recipient) = 0;
  // Records that delivery.
  virtual Status MarkAsSeen(const Context& ctx, std::string_view messageId,
                            std::string_view recipient) = 0;
  // Opens the queue's database with its stored settings.
  virtual Status Open(const Context& ctx) = 0;
  // One page of items for administration, and the number of all matching items.
  virtual Result<std::pair<std::vector<types::QueueItem>, int64_t>> PeekQueueItems(
      const Context& ctx, const types::Pagination& page) = 0;
  virtual Result<QueueCounts> QueueStatus(const Context& ctx) = 0;
  // Makes every failed item due again.
  virtual Status RetryAll(const Context& ctx) = 0;
  // Makes one failed item due again.
  virtual Status RetryMessage(const Context& ctx, std::string_view itemId) = 0;
  // (SetSettings: key ignored.)
  // Records a failed attempt (the retry count and the attempt's Unix seconds) and releases the
  // item's claim.
  virtual Status UpdateQueueRetry(const Context& ctx, std::string_view itemId, int64_t retryCount,
                                  int64_t lastTryTime) = 0;
};

}  // namespace vesk::plugins::smtpqueue
