// The fixed answers of the mail-storage operations that a Maildir storage, which keeps mail only,
// does not support. The operations it inherits from Unimplemented (calendars, address books,
// events, resources, shared folders, IP pools, shared mailbox access, recovery, storage change,
// GetHost) already give the traced "not implemented"; this file lists every other answer:
//
//   operation                                            answer
//   GetMailsPermDeletionInfo, StartMailsPermDeletion     plain "not implemented"
//   GetShareFreeTimeData(ByToken), UpdateShareFreeTime…  plain "now implemented"
//   Do                                                   traced "deprecated"
//   ClearRecovery, DropChangeStorage, PrepareInbox,
//   DeleteAllSharedAccessForUserBooks/Calendars          success, nothing done
//   Add/DeleteSharedFolderAccess, ResetStorageConns      nothing, not even a log line
//   HaveSharedFolders, SharedFolderExists,
//   SupportsCalsFeatures, IsSharedFolderOwner            false
//   IsRecoveryEnabled, CheckMailboxSharedAccess          false, no error
//   GetReadyApprovalEvents / GetPrefix / GetMboxInfo     empty list / "" / 0, 0, 0
//   DeleteBooking, DeleteMessages, DeleteResource,
//   GetEventCalsObjectsIds, ResetEventApprovalCreatedAt  traced "not implemented"
//
// None of them reads the settings store or the file system.

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;

namespace {

// Callers compare the text as it stands, so these two carry no trace line.
Error PlainNotImplemented() { return common::errors::ErrNotImplemented; }
// The text is what callers of the free-time operations have always received.
Error NowImplemented() { return NewError("now implemented"); }

}  // namespace

Result<types::MailsPermDeletionInfo> maildirStorage::GetMailsPermDeletionInfo(const Context&,
                                                                              std::string_view) {
  return Fail(PlainNotImplemented());
}

Status maildirStorage::StartMailsPermDeletion(const Context&, std::string_view,
                                              const types::MailsPermDeletionInfo&) {
  return Fail(PlainNotImplemented());
}

Result<types::ShareFreeTimeData> maildirStorage::GetShareFreeTimeData(const Context&,
                                                                      std::string_view,
                                                                      std::string_view) {
  return Fail(NowImplemented());
}

Result<types::ShareFreeTimeData> maildirStorage::GetShareFreeTimeDataByToken(const Context&,
                                                                             std::string_view,
                                                                             std::string_view) {
  return Fail(NowImplemented());
}

Status maildirStorage::UpdateShareFreeTimeData(const Context&, std::string_view,
                                               const types::ShareFreeTimeData&) {
  return Fail(NowImplemented());
}

Status maildirStorage::ClearRecovery(const Context&, std::string_view, std::string_view) {
  return {};
}

Status maildirStorage::DropChangeStorage(const Context&, std::string_view, std::string_view) {
  return {};
}

Status maildirStorage::PrepareInbox(const Context&, std::string_view, std::string_view) {
  return {};
}

Status maildirStorage::DeleteAllSharedAccessForUserBooks(const Context&, std::string_view,
                                                         std::string_view) {
  return {};
}

Status maildirStorage::DeleteAllSharedAccessForUserCalendars(const Context&, std::string_view,
                                                             std::string_view) {
  return {};
}

void maildirStorage::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                           std::string_view, std::string_view, std::string_view) {}

void maildirStorage::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view) {}

void maildirStorage::ResetStorageConns(std::string_view) {}

bool maildirStorage::HaveSharedFolders() { return false; }

bool maildirStorage::SharedFolderExists(const Context&, std::string_view, std::string_view) {
  return false;
}

bool maildirStorage::SupportsCalsFeatures() { return false; }

Result<bool> maildirStorage::IsRecoveryEnabled(const Context&, std::string_view) { return false; }

Result<bool> maildirStorage::CheckMailboxSharedAccess(const Context&, std::string_view,
                                                      std::string_view,
                                                      std::span<const std::string>) {
  return false;
}

Result<std::vector<types::EventApprovalSummary>> maildirStorage::GetReadyApprovalEvents(
    const Context&, std::string_view) {
  return std::vector<types::EventApprovalSummary>{};
}

std::string maildirStorage::GetPrefix(std::string_view) { return {}; }

Result<MboxInfo> maildirStorage::GetMboxInfo(const Context&, std::string_view, std::string_view) {
  return MboxInfo{};
}

Result<std::any> maildirStorage::Do(const Context&, std::string_view,
                                    const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

bool maildirStorage::IsSharedFolderOwner(const Context&, std::string_view, std::string_view,
                                         std::string_view) {
  return false;
}

Status maildirStorage::DeleteBooking(const Context&, std::string_view, int64_t) {
  return Fail(trace::NotImplemented());
}

Status maildirStorage::DeleteMessages(const Context&, std::string_view, std::string_view,
                                      std::string_view, std::span<const uint32_t>) {
  return Fail(trace::NotImplemented());
}

Status maildirStorage::DeleteResource(const Context&, std::string_view, int64_t) {
  return Fail(trace::NotImplemented());
}

Result<std::vector<int64_t>> maildirStorage::GetEventCalsObjectsIds(const Context&,
                                                                    std::string_view, int64_t) {
  return Fail(trace::NotImplemented());
}

Status maildirStorage::ResetEventApprovalCreatedAt(const Context&, std::string_view, int64_t) {
  return Fail(trace::NotImplemented());
}

}  // namespace vesk::plugins::mailstorage::maildir
