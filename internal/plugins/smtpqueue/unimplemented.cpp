// The answers of the queue operations that an SMTP queue does not implement: each fails with the
// traced "not implemented", where the trace line names the operation.

#include "internal/plugins/smtpqueue/unimplemented.hpp"

#include <source_location>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue {

namespace {

// The default argument is evaluated where the call stands, so loc is the line inside the calling
// operation. Keep calling it directly and without an argument from each method: one more helper in
// between would make every trace line name that helper.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::NotImplemented(loc);
}

}  // namespace

// The parameters stay unnamed because none is looked at; even invalid arguments get the same
// answer.
Status Unimplemented::AddMessage(const Context&, std::string_view, std::string_view,
                                 const types::QueueMessage&) {
  return Fail(NotImplemented());
}

// Fail's result converts to a Status as well as to any Result, so the body is the same whatever
// the operation returns.
Result<int64_t> Unimplemented::AddModeratedMsgSender(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::Check(const Context&, std::string_view, std::string_view, std::string_view,
                            std::string_view, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

Status Unimplemented::ClearAll(const Context&, bool) { return Fail(NotImplemented()); }

Status Unimplemented::ClearMessage(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// A derived queue with nothing to release must still override this if closing it is to succeed.
Status Unimplemented::Close(const Context&) { return Fail(NotImplemented()); }

Status Unimplemented::DeleteModeratedMsg(const Context&, int64_t) { return Fail(NotImplemented()); }

Status Unimplemented::DeleteQueueItem(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::FinishProcess(const Context&) { return Fail(NotImplemented()); }

// The source arrives by value, so this call's share of it is released on return, and it is never
// read.
Result<std::unique_ptr<common::message::ImapMessage>> Unimplemented::GetAsImapMessage(
    const Context&, std::shared_ptr<common::message::MessageReaderWriter>) {
  return Fail(NotImplemented());
}

Result<std::string> Unimplemented::GetHost(const Context&) { return Fail(NotImplemented()); }

Result<std::string> Unimplemented::GetModeratedMsg(const Context&, int64_t) {
  return Fail(NotImplemented());
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> Unimplemented::GetNewMsgReaderWriter(
    const Context&) {
  return Fail(NotImplemented());
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> Unimplemented::GetQueueItemReaderWriter(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The answer is an error and not an empty list, so it cannot be mistaken for a queue without
// items.
Result<std::vector<types::QueueItem>> Unimplemented::GetQueueItems(const Context&) {
  return Fail(NotImplemented());
}

Result<std::shared_ptr<common::message::MessageReaderWriter>> Unimplemented::GetTempReaderWriter(
    const Context&) {
  return Fail(NotImplemented());
}

// A caller has to test the Result before its value: a failure here does not mean "not seen".
Result<bool> Unimplemented::IsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::MarkAsSeen(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Like Close, this fails until overridden, so a queue that needs no setup still has to supply its
// own Open.
Status Unimplemented::Open(const Context&) { return Fail(NotImplemented()); }

Result<std::pair<std::vector<types::QueueItem>, int64_t>> Unimplemented::PeekQueueItems(
    const Context&, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<QueueCounts> Unimplemented::QueueStatus(const Context&) { return Fail(NotImplemented()); }

Status Unimplemented::RetryAll(const Context&) { return Fail(NotImplemented()); }

Status Unimplemented::RetryMessage(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Neither number is stored or checked before the failure.
Status Unimplemented::UpdateQueueRetry(const Context&, std::string_view, int64_t, int64_t) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::smtpqueue
