// The queue operations of the PostgreSQL queue that are not built yet (enqueue, claim, retry,
// finish, administration, moderated senders): each fails with the traced "not implemented".

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace {
// The default argument is evaluated at the call, so the trace names the queue method that failed
// and not this helper. Call it without an argument to keep that.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::Error("not implemented", loc);
}
}  // namespace

// The parameters are unnamed because no input is looked at: the result is the same for an empty
// recipient as for a full message, and nothing is stored.
Status pgsqlQ::AddMessage(const Context&, std::string_view, std::string_view,
                          const types::QueueMessage&) {
  return Fail(NotImplemented());
}
Result<int64_t> pgsqlQ::AddModeratedMsgSender(const Context&, std::string_view) {
  return Fail(NotImplemented());
}
Status pgsqlQ::ClearAll(const Context&, bool) { return Fail(NotImplemented()); }
Status pgsqlQ::ClearMessage(const Context&, std::string_view) { return Fail(NotImplemented()); }
Status pgsqlQ::DeleteModeratedMsg(const Context&, int64_t) { return Fail(NotImplemented()); }
Status pgsqlQ::DeleteQueueItem(const Context&, std::string_view) { return Fail(NotImplemented()); }
// An error and not an empty success, so a caller cannot take its stale claims as released.
Status pgsqlQ::FinishProcess(const Context&) { return Fail(NotImplemented()); }
Result<std::unique_ptr<types::ImapMessage>> pgsqlQ::GetAsImapMessage(
    const Context&, std::shared_ptr<types::MessageReaderWriter>) {
  return Fail(NotImplemented());
}
Result<std::string> pgsqlQ::GetModeratedMsg(const Context&, int64_t) {
  return Fail(NotImplemented());
}
Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetNewMsgReaderWriter(const Context&) {
  return Fail(NotImplemented());
}
// Stays distinct from a null reader without an error, which the class declares as the answer for a
// missing item.
Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetQueueItemReaderWriter(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}
// Fails instead of giving an empty list, which a caller would read as "nothing is due".
Result<std::vector<types::QueueItem>> pgsqlQ::GetQueueItems(const Context&) {
  return Fail(NotImplemented());
}
Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetTempReaderWriter(const Context&) {
  return Fail(NotImplemented());
}
// An error and not false, since false would mean that the message was not yet marked delivered to
// this recipient.
Result<bool> pgsqlQ::IsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}
Status pgsqlQ::MarkAsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}
Result<std::pair<std::vector<types::QueueItem>, int64_t>> pgsqlQ::PeekQueueItems(
    const Context&, const types::Pagination&) {
  return Fail(NotImplemented());
}
// No zero counts are returned, as they would look like an empty queue.
Result<QueueCounts> pgsqlQ::QueueStatus(const Context&) { return Fail(NotImplemented()); }
Status pgsqlQ::RetryAll(const Context&) { return Fail(NotImplemented()); }
Status pgsqlQ::RetryMessage(const Context&, std::string_view) { return Fail(NotImplemented()); }
Status pgsqlQ::UpdateQueueRetry(const Context&, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::smtpqueue::pgsql
