// The operations of the mail-storage interface that the Maildir storage does not implement yet:
// each fails with the traced "not implemented", where the trace line names the operation.

#include <source_location>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace journal = common::journal;

namespace {

// The default argument is evaluated at the call, so loc describes the operation that calls
// NotImplemented() without an argument. The calls therefore have to stay directly in the bodies of
// the operations: behind a shared helper, the trace would name the helper instead. The function
// only builds the Error; the operation wraps it in Fail, or hands it to the journal when its
// return type is void.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::Error("not implemented", loc);
}

}  // namespace

// The parameters are unnamed because the body reads none of them, here and in the operations
// below. The outcome therefore does not depend on the arguments: an empty or unknown name gets the
// same error as a valid one.
Result<std::string> maildirStorage::GetHost(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// A plain string has no room for an error, so the answer is an empty prefix, and nothing is
// written to the journal either.
std::string maildirStorage::GetPrefix(std::string_view) { return {}; }

// Unlike GetPrefix, this can report the failure, so no empty name is handed out.
Result<std::string> maildirStorage::GetRecoveryName(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// A fixed answer for the whole storage, given without a context or a domain. It agrees with
// SharedFolderExists and with the shared-folder operations below, which do no work; implementing
// those means changing this answer with them.
bool maildirStorage::HaveSharedFolders() { return false; }

// The error is not the same as false: the caller has to test the Result before it reads the bool
// inside.
Result<bool> maildirStorage::IsRecoveryEnabled(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Also a fixed answer with no way to fail. False matches the calendar operations further down,
// which return errors.
bool maildirStorage::SupportsCalsFeatures() { return false; }

// A Status carries no value, so the error is the whole outcome, and no state has changed when it
// is returned.
Status maildirStorage::ClearRecovery(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Fails before touching any file or setting, so the mailbox stays as it was and a repeated call
// gives the same error.
Status maildirStorage::DeleteMailbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// An error instead of 0, which would read as a folder with no deleted messages.
Result<uint64_t> maildirStorage::GetDeletedMsgCount(const Context&, std::string_view,
                                                    std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The unique_ptr passes ownership to the caller only on success. A failed Result holds no folder,
// so there is nothing to release and nothing to dereference.
Result<std::unique_ptr<types::ImapFolder>> maildirStorage::GetInbox(const Context&,
                                                                    std::string_view,
                                                                    std::string_view) {
  return Fail(NotImplemented());
}

// The pagination is not looked at, and the failure is not an empty page: a caller that walks
// through pages has to stop on the error and not take it for the end of the list.
Result<Page<types::Mbox>> maildirStorage::GetMailboxes(const Context&, std::string_view,
                                                       std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

// No MboxCount with zeros is made up; the record exists only in a successful Result.
Result<MboxCount> maildirStorage::GetMboxCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<MboxInfo> maildirStorage::GetMboxInfo(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Reads no flag, just as SetRecoveryHide below stores none, so the pair stays consistent: a set
// that failed is not followed by a get that seems to work.
Result<bool> maildirStorage::GetRecoveryHide(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<bool> maildirStorage::IsMailboxArchived(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Nothing is created on disk, so the Status has to be checked before going on as if the inbox were
// ready.
Status maildirStorage::PrepareInbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The RenameFinish argument is neither read nor run, so whatever the caller ties to the end of a
// rename does not happen through this call.
Status maildirStorage::RenameDomain(const Context&, std::string_view, std::string_view,
                                    const RenameFinish&) {
  return Fail(NotImplemented());
}

// No step of the rename is done before the error, so there is no half-renamed mailbox to put back.
Status maildirStorage::RenameMailbox(const Context&, std::string_view, std::string_view,
                                     std::string_view) {
  return Fail(NotImplemented());
}

// The bool is ignored: switching the archived state on and switching it off fail alike, and
// IsMailboxArchived cannot read it back either.
Status maildirStorage::SetMailboxArchived(const Context&, std::string_view, std::string_view,
                                          bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::SetRecoveryHide(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

// The daily counters are not kept here: both readers, the increment and the reset return errors.
// The readers do not fall back to 0, which a caller comparing against a limit would take for a day
// without sent mail.
Result<int64_t> maildirStorage::GetExternalDailySentMsgCount(const Context&, std::string_view,
                                                             std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> maildirStorage::GetInternalDailySentMsgCount(const Context&, std::string_view,
                                                             std::string_view) {
  return Fail(NotImplemented());
}

// An error instead of an empty vector, which would read as a domain that has no global rules.
Result<std::vector<types::RuleStruct>> maildirStorage::GetParsedGlobalRules(const Context&,
                                                                            std::string_view) {
  return Fail(NotImplemented());
}

// Same types as GetParsedGlobalRules, so the function name in the trace is what tells the two
// reads apart.
Result<std::vector<types::RuleStruct>> maildirStorage::GetParsedOutgoingGlobalRules(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The two numbers are not examined, so a call that adds 0 and 0 fails as well.
Status maildirStorage::IncDailySentMsgCount(const Context&, std::string_view, std::string_view,
                                            int64_t, int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::ResetDailySentMsgCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The span only views the caller's rules. Nothing is copied or kept from it, so the caller may
// free them as soon as the call returns.
Status maildirStorage::SaveGlobalRules(const Context&, std::string_view,
                                       std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

// An empty span fails too; it does not count as clearing the outgoing rules.
Status maildirStorage::SaveOutgoingGlobalRules(const Context&, std::string_view,
                                               std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

Status maildirStorage::AddMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The error says neither yes nor no. The span of names is not searched, so an empty one also gives
// the error and not false.
Result<bool> maildirStorage::CheckMailboxSharedAccess(const Context&, std::string_view,
                                                      std::string_view,
                                                      std::span<const std::string>) {
  return Fail(NotImplemented());
}

// Has one string more than AddMailboxSharedAccess, and as the parameters share one type, the
// compiler cannot notice two of them swapped. Whoever names them has to take the order from the
// class declaration.
Status maildirStorage::DeleteMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                                 std::string_view, std::string_view,
                                                 std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<std::string>> maildirStorage::MailboxSharedAccessList(const Context&, std::string_view,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  const types::Pagination&) {
  return Fail(NotImplemented());
}

// The return type is void, so the caller is not told that no access was added; the journal's debug
// entry is the one sign of it. NotImplemented() is called here and not inside a wrapper, so that
// the entry names this operation.
void maildirStorage::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                           std::string_view, std::string_view, std::string_view) {
  journal::Debug(NotImplemented());
}

// Can report its failure, unlike AddSharedFolderAccess, so a caller that creates a folder and then
// grants access should stop here.
Status maildirStorage::CreateSharedFolder(const Context&, std::string_view, std::string_view,
                                          std::string_view) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteSharedFolder(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Void like AddSharedFolderAccess and handled the same way: the call returns normally, no access
// is removed, and the error goes to the journal at debug level.
void maildirStorage::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view) {
  journal::Debug(NotImplemented());
}

// A failed Result holds no std::any, so it has to be tested before any cast of the contents.
Result<std::any> maildirStorage::DeleteSharedFolderAllAccesses(const Context&, std::string_view,
                                                               std::string_view) {
  return Fail(NotImplemented());
}

// The folder record and the number travel as one pair inside the Result, so a caller gets both or
// neither. The two bools and the pagination make no difference to the error.
Result<std::pair<types::SharedFolderMeta, int64_t>> maildirStorage::GetSharedFolder(
    const Context&, std::string_view, std::string_view, std::string_view, bool, bool,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedFolderMeta>> maildirStorage::GetSharedFolderNamesAndOwners(
    const Context&, std::string_view, std::string_view, bool, const types::Pagination&) {
  return Fail(NotImplemented());
}

// An error instead of an empty string, which could pass for a folder without an owner.
Result<std::string> maildirStorage::GetSharedFolderOwner(const Context&, std::string_view,
                                                         std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> maildirStorage::GetSharedFolderRoot(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// There is no Result around this bool, so the answer is false for any folder name. Neither the
// journal nor a trace records the call, and a caller cannot tell this false from a real lookup
// that found nothing.
bool maildirStorage::SharedFolderExists(const Context&, std::string_view, std::string_view) {
  return false;
}

Status maildirStorage::AddCIDRAccessPolicy(const Context&, std::string_view,
                                           const types::CIDRAccessPolicy&) {
  return Fail(NotImplemented());
}

// Adding and updating share this entry point, so the trace does not show which of the two was
// wanted.
Status maildirStorage::AddUpdateCIDRAccessPool(const Context&, std::string_view,
                                               const types::CIDRAccessPool&) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteCIDRAccessPolicy(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Pools are addressed by a number, while DeleteCIDRAccessPolicy takes a string; neither checks
// that the entry exists before failing.
Status maildirStorage::DeleteCIDRAccessPool(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// An error instead of an empty map. The difference matters to code that decides on access, as an
// empty map could be read as no address being listed.
Result<std::map<std::string, std::vector<std::string>>> maildirStorage::GetCIDRAccessAllIPs(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPolicy>> maildirStorage::GetCIDRAccessPolicyList(
    const Context&, std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPool>> maildirStorage::GetCIDRAccessPoolsList(
    const Context&, std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

// Fails without a list, so a caller cannot conclude that a group is unused.
Result<std::vector<std::string>> maildirStorage::GetCIDRUsedGroups(const Context&,
                                                                   std::string_view) {
  return Fail(NotImplemented());
}

// Only the source location goes into the error, so none of the strings passed here, the access key
// included, shows up in the trace text.
Status maildirStorage::ChangeMultiStorageAccessKey(const Context&, std::string_view,
                                                   std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Preparing, starting, querying and dropping a change of storage fail alike, so no step leaves
// work behind for the next one.
Status maildirStorage::DropChangeStorage(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// An error instead of a record with zero progress, which would look like a task that is waiting to
// run.
Result<settingsdb::TaskWithProgressInfo> maildirStorage::GetChangeStorageInfo(const Context&,
                                                                              std::string_view,
                                                                              std::string_view) {
  return Fail(NotImplemented());
}

// StartExportMailbox below starts nothing, so there is no export whose state could be returned.
Result<types::ExportInfo> maildirStorage::GetExportInfo(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

Result<types::MailsPermDeletionInfo> maildirStorage::GetMailsPermDeletionInfo(const Context&,
                                                                              std::string_view) {
  return Fail(NotImplemented());
}

Status maildirStorage::PrepareChangeStorage(const Context&, std::string_view, std::string_view,
                                            std::string_view) {
  return Fail(NotImplemented());
}

// Does nothing, and writes nothing to the journal. It can be called repeatedly and with any
// string, with no effect on the other operations.
void maildirStorage::ResetStorageConns(std::string_view) {}

// Fails within the call itself and leaves no task running, so there is nothing to wait for or to
// poll with GetChangeStorageInfo.
Status maildirStorage::StartChangeStorage(const Context&, std::string_view, std::string_view,
                                          std::string_view, bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::StartExportMailbox(const Context&, std::string_view, std::string_view,
                                          std::string_view) {
  return Fail(NotImplemented());
}

// The deletion settings are taken by const reference and not stored; GetMailsPermDeletionInfo
// cannot return them afterwards.
Status maildirStorage::StartMailsPermDeletion(const Context&, std::string_view,
                                              const types::MailsPermDeletionInfo&) {
  return Fail(NotImplemented());
}

// Here the calendar is given by a number and not by name, as in the other calendar access
// operations below.
Status maildirStorage::AddCalendarAccess(const Context&, std::string_view, int64_t,
                                         std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::AddCalendarObjectData(const Context&, std::string_view, std::string_view,
                                             const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

// Two numbers stand side by side here, and a swap of them would compile. When the parameters get
// names, their order has to come from the class declaration.
Status maildirStorage::AddUserCalendar(const Context&, std::string_view, std::string_view,
                                       std::string_view, int64_t, int64_t, bool, std::string_view,
                                       bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteAllSharedAccessForUserCalendars(const Context&, std::string_view,
                                                             std::string_view) {
  return Fail(NotImplemented());
}

// On success the caller gets a list of strings, so the error must not be treated as an empty list:
// that would mean a delete that ran, while here no access was removed.
Result<std::vector<std::string>> maildirStorage::DeleteCalendarAccess(const Context&,
                                                                      std::string_view, int64_t,
                                                                      std::string_view, bool,
                                                                      const types::Pagination&) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteCalendarObject(const Context&, std::string_view, int64_t,
                                            std::string_view) {
  return Fail(NotImplemented());
}

// Needs only a number, where DeleteCalendarObject takes a number and a string. Both fail without
// looking the object up.
Status maildirStorage::DeleteCalendarObjectById(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// The optional is not tested: with a number or with nullopt the error is the same, and no calendar
// is deleted in either case.
Status maildirStorage::DeleteUserCalendar(const Context&, std::string_view, std::string_view,
                                          std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarAttendee>> maildirStorage::GetAttendees(const Context&,
                                                                          std::string_view,
                                                                          std::string_view) {
  return Fail(NotImplemented());
}

// The two times are not compared, so a reversed interval gets the same error as a proper one. An
// empty vector would be misleading here, since it reads as a time without busy objects.
Result<std::vector<types::CalendarObject>> maildirStorage::GetBusyObjects(
    const Context&, std::string_view, std::string_view, std::span<const std::string>,
    const common::timeutil::Time&, const common::timeutil::Time&) {
  return Fail(NotImplemented());
}

// The Result holds a plain Calendar, so this signature has no separate way to say that a calendar
// does not exist; GetUserCalendar has one.
Result<types::Calendar> maildirStorage::GetCalendar(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::CalendarAccess>> maildirStorage::GetCalendarAccess(const Context&,
                                                                      std::string_view, int64_t,
                                                                      bool, bool,
                                                                      const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::CalendarObjectWithData> maildirStorage::GetCalendarObjectData(const Context&,
                                                                            std::string_view,
                                                                            int64_t,
                                                                            std::string_view) {
  return Fail(NotImplemented());
}

// Either time may be absent, unlike in GetBusyObjects. Neither is looked at, so absent bounds do
// not change the outcome.
Result<std::vector<types::CalendarObject>> maildirStorage::GetCalendarObjects(
    const Context&, std::string_view, const types::Calendar&,
    const std::optional<common::timeutil::Time>&, const std::optional<common::timeutil::Time>&) {
  return Fail(NotImplemented());
}

Result<std::vector<int64_t>> maildirStorage::GetCalsObjectsIds(const Context&, std::string_view,
                                                               std::string_view) {
  return Fail(NotImplemented());
}

// The span of names, the number and the pagination are all ignored; an empty span gives the error
// and not an empty page.
Result<Page<types::SharedCalendar>> maildirStorage::GetSharedCalendars(
    const Context&, std::string_view, std::string_view, std::span<const std::string>, int64_t,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

// There are two layers: the Result for a failure and the optional inside it for a calendar that is
// not there. The outer one fails, so the caller must not take this for a successful search that
// found none.
Result<std::optional<types::Calendar>> maildirStorage::GetUserCalendar(const Context&,
                                                                       std::string_view,
                                                                       std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Calendar>> maildirStorage::GetUserCalendars(const Context&, std::string_view,
                                                               std::string_view,
                                                               const types::Pagination&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateAttendee(const Context&, std::string_view, std::string_view,
                                      const types::CalendarAttendee&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateCalendarAccess(const Context&, std::string_view, int64_t,
                                            std::string_view, bool, std::string_view) {
  return Fail(NotImplemented());
}

// CalDAV clients compare a calendar's ctag to see whether it changed. None is stored or advanced
// here, which fits the object operations around it, as they change nothing either.
Status maildirStorage::UpdateCalendarCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateCalendarObjectData(const Context&, std::string_view, std::string_view,
                                                const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

// The calendar passed in is not modified or kept, so the caller's copy may now differ from what is
// stored.
Status maildirStorage::UpdateUserCalendar(const Context&, std::string_view, std::string_view,
                                          const types::Calendar&) {
  return Fail(NotImplemented());
}

// The address-book operations from here to UpdateUserBook largely follow the calendar ones in
// their parameters and results, so a change to one group is worth comparing with the other.
Status maildirStorage::AddBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                     std::string_view, bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::AddBookObjectData(const Context&, std::string_view, std::string_view,
                                         const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status maildirStorage::AddUserBook(const Context&, std::string_view, std::string_view,
                                   std::string_view) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteAllSharedAccessForUserBooks(const Context&, std::string_view,
                                                         std::string_view) {
  return Fail(NotImplemented());
}

// Returns a bare Status and takes no pagination, where DeleteCalendarAccess returns a list of
// strings; the two cannot share a caller unchanged.
Status maildirStorage::DeleteBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                        bool) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteBookObject(const Context&, std::string_view, int64_t,
                                        std::string_view) {
  return Fail(NotImplemented());
}

// As with DeleteUserCalendar, nullopt is not a special case: nothing is deleted with or without a
// number.
Status maildirStorage::DeleteUserBook(const Context&, std::string_view, std::string_view,
                                      std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

// Takes one bool where GetCalendarAccess takes two, so the arguments of one call do not fit the
// other.
Result<Page<types::BookAccess>> maildirStorage::GetBookAccess(const Context&, std::string_view,
                                                              int64_t, bool,
                                                              const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::BookObjectWithData> maildirStorage::GetBookObjectData(const Context&,
                                                                    std::string_view, int64_t,
                                                                    std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::BookObject>> maildirStorage::GetBookObjects(const Context&,
                                                                      std::string_view,
                                                                      const types::Book&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedBook>> maildirStorage::GetSharedBooks(const Context&, std::string_view,
                                                               std::string_view,
                                                               std::span<const std::string>,
                                                               int64_t, const types::Pagination&) {
  return Fail(NotImplemented());
}

// Fails in the outer Result and does not return an empty optional, which would say that the search
// ran and found no book.
Result<std::optional<types::Book>> maildirStorage::GetUserBook(const Context&, std::string_view,
                                                               std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Book>> maildirStorage::GetUserBooks(const Context&, std::string_view,
                                                       std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                        bool, std::string_view) {
  return Fail(NotImplemented());
}

// The ctag plays the same part for CardDAV clients as for calendars: a changed value tells them to
// synchronise again. No value is changed here.
Status maildirStorage::UpdateBookCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateBookObjectData(const Context&, std::string_view, std::string_view,
                                            const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateUserBook(const Context&, std::string_view, std::string_view,
                                      const types::Book&) {
  return Fail(NotImplemented());
}

// Four numbers of one type follow each other, so swapped ids would compile without a warning. The
// order has to be taken from the class declaration before any of them is used.
Status maildirStorage::AddEventsResourcesCalsObjectsId(const Context&, std::string_view, int64_t,
                                                       int64_t, int64_t, int64_t) {
  return Fail(NotImplemented());
}

// The event is const and the result is a bare Status, so an id given to a new event could not
// reach the caller through this signature.
Status maildirStorage::CreateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status maildirStorage::CreateEventsExternalApprovalData(const Context&, std::string_view,
                                                        const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

// Deletes by one number and reports no count; after the error the approval records are as they
// were.
Status maildirStorage::DeleteAllEventsExternalApprovalData(const Context&, std::string_view,
                                                           int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::Event> maildirStorage::GetEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// The two optional times are not checked for presence or order, and the failure is not an empty
// page of events.
Result<Page<types::Event>> maildirStorage::GetEvents(const Context&, std::string_view,
                                                     std::string_view,
                                                     const std::optional<common::timeutil::Time>&,
                                                     const std::optional<common::timeutil::Time>&,
                                                     const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::EventExternalApprovalData> maildirStorage::GetEventsExternalApprovalDataByEmail(
    const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

// Returns a vector, as one event may have several approval records, while the lookups by email and
// by token return a single one.
Result<std::vector<types::EventExternalApprovalData>>
maildirStorage::GetEventsExternalApprovalDataByEventId(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// The token is not copied into the error, which is built from fixed text and the source location.
Result<types::EventExternalApprovalData> maildirStorage::GetEventsExternalApprovalDataByToken(
    const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<EventCalsObjectsIds> maildirStorage::GetEventsResourcesCalsObjectsIds(const Context&,
                                                                             std::string_view,
                                                                             int64_t) {
  return Fail(NotImplemented());
}

// Code that polls for ready events gets an error on each call, not an empty vector, and has to
// handle it as a failure and not as nothing to do.
Result<std::vector<types::EventApprovalSummary>> maildirStorage::GetReadyApprovalEvents(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateEventsExternalApproval(const Context&, std::string_view,
                                                    const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

// Categories, offices and resources have the same create, update, delete and list operations;
// offices alone also have a getter for a single record.
Status maildirStorage::CreateResourcesCategory(const Context&, std::string_view,
                                               const types::Category&) {
  return Fail(NotImplemented());
}

Status maildirStorage::CreateResourcesOffice(const Context&, std::string_view,
                                             const types::Office&) {
  return Fail(NotImplemented());
}

Status maildirStorage::CreateResourcesResource(const Context&, std::string_view,
                                               const types::Resource&) {
  return Fail(NotImplemented());
}

// No check is made for offices or resources that still refer to the category, as the call fails
// before any lookup.
Status maildirStorage::DeleteResourcesCategory(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status maildirStorage::DeleteResourcesResource(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Category>> maildirStorage::GetResourcesCategories(const Context&,
                                                                     std::string_view,
                                                                     const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::Office> maildirStorage::GetResourcesOffice(const Context&, std::string_view,
                                                         int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Office>> maildirStorage::GetResourcesOffices(const Context&, std::string_view,
                                                                const types::Pagination&) {
  return Fail(NotImplemented());
}

// Two optional numbers of the same type stand next to each other, so a swap would compile. With
// both absent and the span empty, the call fails just as it does with filters set.
Result<Page<types::Resource>> maildirStorage::GetResourcesResources(
    const Context&, std::string_view, std::optional<int64_t>, std::optional<int64_t>,
    std::span<const int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateResourcesCategory(const Context&, std::string_view,
                                               const types::Category&) {
  return Fail(NotImplemented());
}

Status maildirStorage::UpdateResourcesOffice(const Context&, std::string_view,
                                             const types::Office&) {
  return Fail(NotImplemented());
}

// Nothing is written, not even in part, so a later read cannot show a mix of old and new fields
// because of this call.
Status maildirStorage::UpdateResourcesResource(const Context&, std::string_view,
                                               const types::Resource&) {
  return Fail(NotImplemented());
}

Result<types::ShareFreeTimeData> maildirStorage::GetShareFreeTimeData(const Context&,
                                                                      std::string_view,
                                                                      std::string_view) {
  return Fail(NotImplemented());
}

// Has the same parameter types as GetShareFreeTimeData, so passing a token to the wrong one of the
// two compiles; the function name in the trace shows which was called.
Result<types::ShareFreeTimeData> maildirStorage::GetShareFreeTimeDataByToken(const Context&,
                                                                             std::string_view,
                                                                             std::string_view) {
  return Fail(NotImplemented());
}

// Stores nothing, and neither of the two readers above can return the data, so the caller has to
// keep its own copy if the Status is an error.
Status maildirStorage::UpdateShareFreeTimeData(const Context&, std::string_view,
                                               const types::ShareFreeTimeData&) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::mailstorage::maildir
