// The queue operations of the file queue that are not built yet (queueing, retries, spool files,
// administration, moderated senders, message views): each fails with the traced
// "not implemented".

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace {
// The default argument is evaluated where the function is called, so the trace points at the queue
// operation that failed and not at this helper. Callers should therefore leave `loc` out.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::Error("not implemented", loc);
}
}  // namespace

// The arguments are not looked at and nothing is stored, so a caller must treat the message as not
// queued.
Status sqlitefilesQ::AddMessage(const Context&, std::string_view, std::string_view,
                                const types::QueueMessage&) {
  return Fail(NotImplemented());
}
Result<int64_t> sqlitefilesQ::AddModeratedMsgSender(const Context&, std::string_view) {
  return Fail(NotImplemented());
}
Status sqlitefilesQ::ClearAll(const Context&, bool) { return Fail(NotImplemented()); }
Status sqlitefilesQ::ClearMessage(const Context&, std::string_view) {
  return Fail(NotImplemented());
}
Status sqlitefilesQ::DeleteModeratedMsg(const Context&, int64_t) { return Fail(NotImplemented()); }
Status sqlitefilesQ::DeleteQueueItem(const Context&, std::string_view) {
  return Fail(NotImplemented());
}
// The source is neither read nor moved; this call's share of it is released on return.
Result<std::unique_ptr<types::ImapMessage>> sqlitefilesQ::GetAsImapMessage(
    const Context&, std::shared_ptr<types::MessageReaderWriter>) {
  return Fail(NotImplemented());
}
Result<std::string> sqlitefilesQ::GetModeratedMsg(const Context&, int64_t) {
  return Fail(NotImplemented());
}
Result<std::shared_ptr<types::MessageReaderWriter>> sqlitefilesQ::GetNewMsgReaderWriter(
    const Context&) {
  return Fail(NotImplemented());
}
Result<std::shared_ptr<types::MessageReaderWriter>> sqlitefilesQ::GetQueueItemReaderWriter(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}
Result<std::vector<types::QueueItem>> sqlitefilesQ::GetQueueItems(const Context&) {
  return Fail(NotImplemented());
}
Result<std::shared_ptr<types::MessageReaderWriter>> sqlitefilesQ::GetTempReaderWriter(
    const Context&) {
  return Fail(NotImplemented());
}
// The answer is an error rather than false, so that a caller cannot take it for a message not seen
// before.
Result<bool> sqlitefilesQ::IsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}
Status sqlitefilesQ::MarkAsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}
// The page is not checked either: a page out of range gets the same error as a valid one.
Result<std::pair<std::vector<types::QueueItem>, int64_t>> sqlitefilesQ::PeekQueueItems(
    const Context&, const types::Pagination&) {
  return Fail(NotImplemented());
}
// No zero counts are returned, which would look like an empty queue.
Result<QueueCounts> sqlitefilesQ::QueueStatus(const Context&) { return Fail(NotImplemented()); }
Status sqlitefilesQ::RetryAll(const Context&) { return Fail(NotImplemented()); }
Status sqlitefilesQ::RetryMessage(const Context&, std::string_view) {
  return Fail(NotImplemented());
}
// Retry count and time are left as they were, as with the two retry operations above.
Status sqlitefilesQ::UpdateQueueRetry(const Context&, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
