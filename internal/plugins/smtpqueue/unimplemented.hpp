// The base class of SMTP queues that build only part of the interface: every operation besides
// the plug-in base ones fails with the traced "not implemented".
#pragma once

#include "internal/plugins/smtpqueue/plugin.hpp"

namespace vesk::plugins::smtpqueue {

// A queue derives from it and overrides only the operations it really implements.
class Unimplemented : public Plugin {
public:
  // The override on each operation makes a signature changed in Plugin stop the build here,
  // instead of leaving an unrelated function behind.
  Status AddMessage(const Context& ctx, std::string_view recipient, std::string_view header,
                    const types::QueueMessage& message) override;
  Result<int64_t> AddModeratedMsgSender(const Context& ctx, std::string_view sender) override;
  // The five string views and the two integers convert freely among themselves, so arguments in
  // the wrong order still compile; keep to dir, host, db, user, password, maxConn, port.
  Status Check(const Context& ctx, std::string_view dir, std::string_view host, std::string_view db,
               std::string_view user, std::string_view password, int64_t maxConn,
               int64_t port) override;
  // Both values of the flag fail alike in this class.
  Status ClearAll(const Context& ctx, bool all) override;
  Status ClearMessage(const Context& ctx, std::string_view itemId) override;
  Status Close(const Context& ctx) override;
  Status DeleteModeratedMsg(const Context& ctx, int64_t id) override;
  Status DeleteQueueItem(const Context& ctx, std::string_view itemId) override;
  Status FinishProcess(const Context& ctx) override;
  // An override hands the caller sole ownership of the message, while the source may stay shared
  // with others.
  Result<std::unique_ptr<common::message::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<common::message::MessageReaderWriter> source) override;
  Result<std::string> GetHost(const Context& ctx) override;
  Result<std::string> GetModeratedMsg(const Context& ctx, int64_t id) override;
  // The reader-writer is shared, so it lives as long as its last holder, whether that is the queue
  // or the caller.
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) override;
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, std::string_view itemId) override;
  Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) override;
  Result<std::shared_ptr<common::message::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) override;
  // The bool inside the Result leaves room for three answers: seen, not seen, and failed.
  Result<bool> IsSeen(const Context& ctx, std::string_view messageId,
                      std::string_view recipient) override;
  Status MarkAsSeen(const Context& ctx, std::string_view messageId,
                    std::string_view recipient) override;
  Status Open(const Context& ctx) override;
  Result<std::pair<std::vector<types::QueueItem>, int64_t>> PeekQueueItems(
      const Context& ctx, const types::Pagination& page) override;
  Result<QueueCounts> QueueStatus(const Context& ctx) override;
  Status RetryAll(const Context& ctx) override;
  Status RetryMessage(const Context& ctx, std::string_view itemId) override;
  // The count comes before the time; both are int64_t, so the compiler does not notice a swap.
  Status UpdateQueueRetry(const Context& ctx, std::string_view itemId, int64_t retryCount,
                          int64_t lastTryTime) override;
};

}  // namespace vesk::plugins::smtpqueue
