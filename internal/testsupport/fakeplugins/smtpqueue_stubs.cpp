// The SMTP-queue operations that the fake SmtpQueue does not model: each fails with
// "not implemented" or gives its zero value.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

namespace vesk::testsupport::fakeplugins {

// None of the arguments is read, so the message is dropped rather than queued. Fail wraps the
// error in a form that converts to Status here and to the Result types below.
Status SmtpQueue::AddMessage(const Context&, std::string_view, std::string_view,
                             const types::QueueMessage&) {
  return Fail(NotImplemented());
}

Result<int64_t> SmtpQueue::AddModeratedMsgSender(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status SmtpQueue::Check(const Context&, std::string_view, std::string_view, std::string_view,
                        std::string_view, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

Status SmtpQueue::ClearAll(const Context&, bool) { return Fail(NotImplemented()); }

Status SmtpQueue::ClearMessage(const Context&, std::string_view) { return Fail(NotImplemented()); }

// Open and Close both fail, so a test that checks the outcome of its teardown must expect this
// error.
Status SmtpQueue::Close(const Context&) { return Fail(NotImplemented()); }

Status SmtpQueue::DeleteModeratedMsg(const Context&, int64_t) { return Fail(NotImplemented()); }

Status SmtpQueue::DeleteQueueItem(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status SmtpQueue::FinishProcess(const Context&) { return Fail(NotImplemented()); }

Result<std::unique_ptr<types::ImapMessage>> SmtpQueue::GetAsImapMessage(
    const Context&, std::shared_ptr<types::MessageReaderWriter>) {
  return Fail(NotImplemented());
}

Result<std::string> SmtpQueue::GetHost(const Context&) { return Fail(NotImplemented()); }

Result<std::string> SmtpQueue::GetModeratedMsg(const Context&, int64_t) {
  return Fail(NotImplemented());
}

Result<std::shared_ptr<types::MessageReaderWriter>> SmtpQueue::GetNewMsgReaderWriter(
    const Context&) {
  return Fail(NotImplemented());
}

// The caller gets an error, not a null pointer inside a successful Result, so the Result has to be
// checked before the reader is used.
Result<std::shared_ptr<types::MessageReaderWriter>> SmtpQueue::GetQueueItemReaderWriter(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// An error rather than an empty vector, so a caller can tell this answer from a queue with no
// items.
Result<std::vector<types::QueueItem>> SmtpQueue::GetQueueItems(const Context&) {
  return Fail(NotImplemented());
}

Result<std::shared_ptr<types::MessageReaderWriter>> SmtpQueue::GetTempReaderWriter(const Context&) {
  return Fail(NotImplemented());
}

// The error differs from a successful false: code under test that reads it as "not seen" and goes
// on to MarkAsSeen meets the same error there.
Result<bool> SmtpQueue::IsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status SmtpQueue::MarkAsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status SmtpQueue::Open(const Context&) { return Fail(NotImplemented()); }

// The pagination is not looked at, so a page out of range fails in the same way as a valid one,
// and neither half of the pair is available.
Result<std::pair<std::vector<types::QueueItem>, int64_t>> SmtpQueue::PeekQueueItems(
    const Context&, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<QueueCounts> SmtpQueue::QueueStatus(const Context&) { return Fail(NotImplemented()); }

Status SmtpQueue::RetryAll(const Context&) { return Fail(NotImplemented()); }

Status SmtpQueue::RetryMessage(const Context&, std::string_view) { return Fail(NotImplemented()); }

Status SmtpQueue::UpdateQueueRetry(const Context&, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

}  // namespace vesk::testsupport::fakeplugins
