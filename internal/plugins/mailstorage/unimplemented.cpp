// The answers of the mail-storage operations that a storage does not implement: the traced
// "not implemented", where the trace line names the operation, or a fixed answer.

#include "internal/plugins/mailstorage/unimplemented.hpp"

#include <source_location>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage {

namespace journal = common::journal;

namespace {

// Builds the error on behalf of the method that calls it. A default argument is evaluated at the
// call site, so current() yields a place inside CheckSettings, for example, and not inside this
// helper. Call it without an argument and directly from the operation's body; a further helper in
// between would put its own location in the trace.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  // loc is handed on explicitly so that the operation's location is used and not a place in this
  // helper.
  return common::trace::NotImplemented(loc);
}

}  // namespace

// The parameters are unnamed because none is read, here and in the rest of the class: a bad or
// empty argument gets the same answer as a good one. The settings record is thus neither accepted
// nor rejected on its contents.
Status Unimplemented::CheckSettings(const Context&, const base::SettingsRecord&) {
  // What Fail returns converts to Status as well as to the Result types below, so one statement
  // serves both kinds of operation.
  return Fail(NotImplemented());
}

// Fails instead of returning 0, so that missing support is not taken for a quota value.
Result<int64_t> Unimplemented::GetDefaultQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> Unimplemented::GetHost(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The plain std::string return has no room for an error, so the answer is an empty string and
// nothing is traced.
std::string Unimplemented::GetPrefix(std::string_view) { return {}; }

Result<int64_t> Unimplemented::GetQuotaThreshold(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> Unimplemented::GetRecoveryName(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Absence has two levels here: the Result fails, while an empty optional in a successful Result
// would be a valid answer. Callers must test the Result before they look at the optional.
Result<std::optional<types::SmartHost>> Unimplemented::GetSmartHost(const Context&,
                                                                    std::string_view) {
  return Fail(NotImplemented());
}

// An empty vector would read as a domain without system folders, so the operation fails instead.
Result<std::vector<std::string>> Unimplemented::GetSystemFolders(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> Unimplemented::GetTrashAdditionalQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Agrees with the shared folder operations below, which fail, answer false or only write to the
// journal. A storage that implements those but keeps this answer would still report that it has no
// shared folders.
bool Unimplemented::HaveSharedFolders() { return false; }

// Result<bool> keeps "recovery is off" apart from "cannot tell". The plain bool operations around
// it cannot make that difference.
Result<bool> Unimplemented::IsRecoveryEnabled(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Mind the double negative: false means that the storage is not reported as unready. The answer is
// constant and looks at no setting or connection.
bool Unimplemented::StorageNotReady(const Context&, std::string_view) { return false; }

// Constant and free of side effects, so it can be asked at any time; unlike the failing operations
// it leaves no trace.
bool Unimplemented::SupportsCalsFeatures() { return false; }

// Nothing is removed, and the failed Status is how the caller learns it; a success would claim
// that the mail is gone.
Status Unimplemented::ClearRecovery(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The mailbox is not looked up, so one that does not exist gets the same failure as one that does.
Status Unimplemented::DeleteMailbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The count is unsigned, so no negative number could stand for "unknown", and 0 would read as
// "nothing deleted". Only the failed Result can say it.
Result<uint64_t> Unimplemented::GetDeletedMsgCount(const Context&, std::string_view,
                                                   std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The caller receives an error in place of a folder, so there is no pointer to own or dereference
// until the Result has been tested.
Result<std::unique_ptr<types::ImapFolder>> Unimplemented::GetInbox(const Context&, std::string_view,
                                                                   std::string_view) {
  return Fail(NotImplemented());
}

// The pagination is not read, so its values make no difference. An empty page would end a caller's
// paging loop as if all mailboxes had been listed; the error does not.
Result<Page<types::Mbox>> Unimplemented::GetMailboxes(const Context&, std::string_view,
                                                      std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<MboxCount> Unimplemented::GetMboxCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<MboxInfo> Unimplemented::GetMboxInfo(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Reading fails just as SetRecoveryHide below does. A storage should implement the two together,
// or a flag could be saved and not read back.
Result<bool> Unimplemented::GetRecoveryHide(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<bool> Unimplemented::IsMailboxArchived(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::PrepareInbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The RenameFinish argument is neither called nor kept, so work that the caller placed in it does
// not run. The domain has to be treated as not renamed.
Status Unimplemented::RenameDomain(const Context&, std::string_view, std::string_view,
                                   const RenameFinish&) {
  return Fail(NotImplemented());
}

// The names are not compared, so even a rename to the same name fails.
Status Unimplemented::RenameMailbox(const Context&, std::string_view, std::string_view,
                                    std::string_view) {
  return Fail(NotImplemented());
}

// The bool is not read: setting and clearing the flag fail alike, even if clearing would change
// nothing.
Status Unimplemented::SetMailboxArchived(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

Status Unimplemented::SetRecoveryHide(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

// Returning 0 would read as a mailbox that has sent nothing today, and a limit check built on that
// would let mail through. The error leaves the decision to the caller.
Result<int64_t> Unimplemented::GetExternalDailySentMsgCount(const Context&, std::string_view,
                                                            std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> Unimplemented::GetInternalDailySentMsgCount(const Context&, std::string_view,
                                                            std::string_view) {
  return Fail(NotImplemented());
}

// An empty vector would mean that the domain has no rules, which is a different answer from having
// no support for them. The same holds for the outgoing rules below.
Result<std::vector<types::RuleStruct>> Unimplemented::GetParsedGlobalRules(const Context&,
                                                                           std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::RuleStruct>> Unimplemented::GetParsedOutgoingGlobalRules(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The two amounts at the end have the same type, so swapping them in a call compiles; nothing here
// would reveal it, since neither is read.
Status Unimplemented::IncDailySentMsgCount(const Context&, std::string_view, std::string_view,
                                           int64_t, int64_t) {
  return Fail(NotImplemented());
}

// Fails even if there is no count to reset, so a caller that runs this regularly must decide
// whether to carry on after the error.
Status Unimplemented::ResetDailySentMsgCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The span only views the caller's rules and is not kept after the return. An implementation that
// stores the rules beyond the call has to copy them.
Status Unimplemented::SaveGlobalRules(const Context&, std::string_view,
                                      std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

Status Unimplemented::SaveOutgoingGlobalRules(const Context&, std::string_view,
                                              std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

// Four string views follow the context, so the compiler cannot catch two that are swapped in a
// call.
Status Unimplemented::AddMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                             std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Gives neither true nor false: access is undecided, not denied, and the caller must handle the
// failure before using the value. The span is not walked, so an empty one changes nothing.
Result<bool> Unimplemented::CheckMailboxSharedAccess(const Context&, std::string_view,
                                                     std::string_view,
                                                     std::span<const std::string>) {
  return Fail(NotImplemented());
}

// Takes one string view more than AddMailboxSharedAccess, so an argument list cannot be carried
// over from there unchanged.
Status Unimplemented::DeleteMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                                std::string_view, std::string_view,
                                                std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<std::string>> Unimplemented::MailboxSharedAccessList(const Context&, std::string_view,
                                                                 std::string_view, std::string_view,
                                                                 const types::Pagination&) {
  return Fail(NotImplemented());
}

// The void return means that the caller cannot learn that no access was added; the debug journal
// entry is the only sign.
void Unimplemented::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                          std::string_view, std::string_view, std::string_view) {
  // The error is logged in place of being returned. NotImplemented is still called directly here,
  // so the location it captures is this method.
  journal::Debug(NotImplemented());
}

// Has a Status, unlike AddSharedFolderAccess. A caller that creates a folder before granting
// access to it therefore sees the failure here, ahead of the step that cannot report one.
Status Unimplemented::CreateSharedFolder(const Context&, std::string_view, std::string_view,
                                         std::string_view) {
  return Fail(NotImplemented());
}

// Fails although SharedFolderExists answers false for the same folder; a folder that is not there
// does not count as deleted.
Status Unimplemented::DeleteSharedFolder(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// As with adding access, the caller is told nothing: existing access stays as it was and only the
// journal records the call.
void Unimplemented::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                             std::string_view, std::string_view) {
  journal::Debug(NotImplemented());
}

// std::any hides the type of the value, so a caller needs to know it for the any_cast. On failure
// there is no value to cast, so the Result has to be tested first.
Result<std::any> Unimplemented::DeleteSharedFolderAllAccesses(const Context&, std::string_view,
                                                              std::string_view) {
  return Fail(NotImplemented());
}

// The folder's meta data and the number share one Result, so they succeed or fail together and a
// caller need not handle having just one of them.
Result<std::pair<types::SharedFolderMeta, int64_t>> Unimplemented::GetSharedFolder(
    const Context&, std::string_view, std::string_view, std::string_view, bool, bool,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedFolderMeta>> Unimplemented::GetSharedFolderNamesAndOwners(
    const Context&, std::string_view, std::string_view, bool, const types::Pagination&) {
  return Fail(NotImplemented());
}

// Fails rather than returning an empty name, which a comparison with a user's name would quietly
// treat as a different owner.
Result<std::string> Unimplemented::GetSharedFolderOwner(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

// Unlike GetPrefix, which also yields a string, this one has a Result around it, so the lack of a
// root reaches the caller as an error.
Result<std::string> Unimplemented::GetSharedFolderRoot(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Answers without a lookup, an error or a trace. A false does not mean that the name can be
// created: CreateSharedFolder fails for it as well.
bool Unimplemented::SharedFolderExists(const Context&, std::string_view, std::string_view) {
  return false;
}

// The policy is not examined, so a malformed one gets the same error as a valid one, and no part
// of it takes effect.
Status Unimplemented::AddCIDRAccessPolicy(const Context&, std::string_view,
                                          const types::CIDRAccessPolicy&) {
  return Fail(NotImplemented());
}

Status Unimplemented::AddUpdateCIDRAccessPool(const Context&, std::string_view,
                                              const types::CIDRAccessPool&) {
  return Fail(NotImplemented());
}

// Identifies its target by a string, whereas DeleteCIDRAccessPool takes an int64_t; the two keys
// are not interchangeable.
Status Unimplemented::DeleteCIDRAccessPolicy(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteCIDRAccessPool(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// Depending on the caller, an empty map could mean that every address is allowed or that none is.
// The failure avoids both readings.
Result<std::map<std::string, std::vector<std::string>>> Unimplemented::GetCIDRAccessAllIPs(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPolicy>> Unimplemented::GetCIDRAccessPolicyList(
    const Context&, std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPool>> Unimplemented::GetCIDRAccessPoolsList(
    const Context&, std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

// An empty list would say that no group is in use, and a caller could act on that, so the
// operation fails.
Result<std::vector<std::string>> Unimplemented::GetCIDRUsedGroups(const Context&,
                                                                  std::string_view) {
  return Fail(NotImplemented());
}

// No key is changed. A caller that also records the new key elsewhere must stop on this failure,
// or the two places would disagree.
Status Unimplemented::ChangeMultiStorageAccessKey(const Context&, std::string_view,
                                                  std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// No running change is looked for, so this fails whether or not one was ever started.
Status Unimplemented::DropChangeStorage(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// A caller that polls for progress gets an error, not an idle or finished task, and has to stop on
// it or it would go on asking.
Result<settingsdb::TaskWithProgressInfo> Unimplemented::GetChangeStorageInfo(const Context&,
                                                                             std::string_view,
                                                                             std::string_view) {
  return Fail(NotImplemented());
}

Result<types::ExportInfo> Unimplemented::GetExportInfo(const Context&, std::string_view,
                                                       std::string_view) {
  return Fail(NotImplemented());
}

Result<types::MailsPermDeletionInfo> Unimplemented::GetMailsPermDeletionInfo(const Context&,
                                                                             std::string_view) {
  return Fail(NotImplemented());
}

// A caller that checks this Status stops here and does not reach StartChangeStorage, which would
// fail too.
Status Unimplemented::PrepareChangeStorage(const Context&, std::string_view, std::string_view,
                                           std::string_view) {
  return Fail(NotImplemented());
}

// The body is empty, and no journal entry is written as in the two other void operations. A
// storage that pools connections must supply its own version, or a request to reset them passes
// without any sign.
void Unimplemented::ResetStorageConns(std::string_view) {}

Status Unimplemented::StartChangeStorage(const Context&, std::string_view, std::string_view,
                                         std::string_view, bool) {
  return Fail(NotImplemented());
}

// No export is begun, so there is nothing to clean up after the failure, and GetExportInfo has no
// progress to give.
Status Unimplemented::StartExportMailbox(const Context&, std::string_view, std::string_view,
                                         std::string_view) {
  return Fail(NotImplemented());
}

// Takes the same type that GetMailsPermDeletionInfo returns, but as const input: no state or
// progress is written back into it.
Status Unimplemented::StartMailsPermDeletion(const Context&, std::string_view,
                                             const types::MailsPermDeletionInfo&) {
  return Fail(NotImplemented());
}

// The last parameter is a bool after two string views. A string literal passed in its place would
// convert silently to true, so count the arguments in a call with care.
Status Unimplemented::AddCalendarAccess(const Context&, std::string_view, int64_t, std::string_view,
                                        std::string_view, bool) {
  return Fail(NotImplemented());
}

Status Unimplemented::AddCalendarObjectData(const Context&, std::string_view, std::string_view,
                                            const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

// The return type is a Status, so the id of a new calendar could not come back this way even on
// success.
Status Unimplemented::AddUserCalendar(const Context&, std::string_view, std::string_view,
                                      std::string_view, int64_t, int64_t, bool, std::string_view,
                                      bool) {
  return Fail(NotImplemented());
}

// Fails also for a user who shares nothing, since nothing is looked up. A larger clean-up that
// treats the error as fatal would stop here.
Status Unimplemented::DeleteAllSharedAccessForUserCalendars(const Context&, std::string_view,
                                                            std::string_view) {
  return Fail(NotImplemented());
}

// Yields a list of strings and takes a pagination, whereas DeleteBookAccess returns a bare Status.
// The error must not be read as an empty list, which would suggest a finished deletion.
Result<std::vector<std::string>> Unimplemented::DeleteCalendarAccess(const Context&,
                                                                     std::string_view, int64_t,
                                                                     std::string_view, bool,
                                                                     const types::Pagination&) {
  return Fail(NotImplemented());
}

// Needs a number and a string together, while DeleteCalendarObjectById manages with one number.
// Neither falls back on the other.
Status Unimplemented::DeleteCalendarObject(const Context&, std::string_view, int64_t,
                                           std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteCalendarObjectById(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// An empty optional and an id of 0 are different inputs. They make no difference here, but an
// implementation has to keep them apart.
Status Unimplemented::DeleteUserCalendar(const Context&, std::string_view, std::string_view,
                                         std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarAttendee>> Unimplemented::GetAttendees(const Context&,
                                                                         std::string_view,
                                                                         std::string_view) {
  return Fail(NotImplemented());
}

// The two times are not compared, so a reversed range fails like a valid one. An empty list would
// mean that nobody is busy, which is not known here.
Result<std::vector<types::CalendarObject>> Unimplemented::GetBusyObjects(
    const Context&, std::string_view, std::string_view, std::span<const std::string>,
    const common::timeutil::Time&, const common::timeutil::Time&) {
  return Fail(NotImplemented());
}

// Without an optional in the type, a calendar that does not exist could only be reported as an
// error; GetUserCalendar has an optional for that case.
Result<types::Calendar> Unimplemented::GetCalendar(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// Two bools stand side by side here and can be swapped unnoticed; GetBookAccess takes only one.
Result<Page<types::CalendarAccess>> Unimplemented::GetCalendarAccess(const Context&,
                                                                     std::string_view, int64_t,
                                                                     bool, bool,
                                                                     const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::CalendarObjectWithData> Unimplemented::GetCalendarObjectData(const Context&,
                                                                           std::string_view,
                                                                           int64_t,
                                                                           std::string_view) {
  return Fail(NotImplemented());
}

// The time bounds are optional, so a caller may leave either side open; GetBusyObjects requires
// both.
Result<std::vector<types::CalendarObject>> Unimplemented::GetCalendarObjects(
    const Context&, std::string_view, const types::Calendar&,
    const std::optional<common::timeutil::Time>&, const std::optional<common::timeutil::Time>&) {
  return Fail(NotImplemented());
}

Result<std::vector<int64_t>> Unimplemented::GetCalsObjectsIds(const Context&, std::string_view,
                                                              std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedCalendar>> Unimplemented::GetSharedCalendars(
    const Context&, std::string_view, std::string_view, std::span<const std::string>, int64_t,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

// This failure says nothing about whether the calendar exists. A successful Result with an empty
// optional would be the way to say that it does not.
Result<std::optional<types::Calendar>> Unimplemented::GetUserCalendar(const Context&,
                                                                      std::string_view,
                                                                      std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Calendar>> Unimplemented::GetUserCalendars(const Context&, std::string_view,
                                                              std::string_view,
                                                              const types::Pagination&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateAttendee(const Context&, std::string_view, std::string_view,
                                     const types::CalendarAttendee&) {
  return Fail(NotImplemented());
}

// The bool stands between two string views, whereas AddCalendarAccess has it last, so the argument
// orders differ.
Status Unimplemented::UpdateCalendarAccess(const Context&, std::string_view, int64_t,
                                           std::string_view, bool, std::string_view) {
  return Fail(NotImplemented());
}

// A caller that changes an object and then calls this must check both results, since a success of
// the first step does not cover this one.
Status Unimplemented::UpdateCalendarCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateCalendarObjectData(const Context&, std::string_view, std::string_view,
                                               const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateUserCalendar(const Context&, std::string_view, std::string_view,
                                         const types::Calendar&) {
  return Fail(NotImplemented());
}

// The book operations fail like the calendar ones above, but their signatures are not simple
// copies: AddUserBook takes three arguments after the context where AddUserCalendar takes eight.
Status Unimplemented::AddBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                    std::string_view, bool) {
  return Fail(NotImplemented());
}

Status Unimplemented::AddBookObjectData(const Context&, std::string_view, std::string_view,
                                        const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status Unimplemented::AddUserBook(const Context&, std::string_view, std::string_view,
                                  std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteAllSharedAccessForUserBooks(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                       bool) {
  return Fail(NotImplemented());
}

// Needs both the number and the string; the books have no counterpart to DeleteCalendarObjectById.
Status Unimplemented::DeleteBookObject(const Context&, std::string_view, int64_t,
                                       std::string_view) {
  return Fail(NotImplemented());
}

// Takes a pagination although it deletes. The Status carries no page or total, so a caller could
// not read from it whether anything remains.
Status Unimplemented::DeleteUserBook(const Context&, std::string_view, std::string_view,
                                     std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::BookAccess>> Unimplemented::GetBookAccess(const Context&, std::string_view,
                                                             int64_t, bool,
                                                             const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::BookObjectWithData> Unimplemented::GetBookObjectData(const Context&, std::string_view,
                                                                   int64_t, std::string_view) {
  return Fail(NotImplemented());
}

// Takes a whole Book and no time bounds, unlike GetCalendarObjects, so a caller cannot narrow the
// list by date.
Result<std::vector<types::BookObject>> Unimplemented::GetBookObjects(const Context&,
                                                                     std::string_view,
                                                                     const types::Book&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedBook>> Unimplemented::GetSharedBooks(const Context&, std::string_view,
                                                              std::string_view,
                                                              std::span<const std::string>, int64_t,
                                                              const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::optional<types::Book>> Unimplemented::GetUserBook(const Context&, std::string_view,
                                                              std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Book>> Unimplemented::GetUserBooks(const Context&, std::string_view,
                                                      std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                       bool, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateBookCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateBookObjectData(const Context&, std::string_view, std::string_view,
                                           const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateUserBook(const Context&, std::string_view, std::string_view,
                                     const types::Book&) {
  return Fail(NotImplemented());
}

// Four int64_t values follow each other, so ids passed in the wrong order still compile.
Status Unimplemented::AddEventsResourcesCalsObjectsId(const Context&, std::string_view, int64_t,
                                                      int64_t, int64_t, int64_t) {
  return Fail(NotImplemented());
}

// The event is const and the return is a Status, so an id assigned on creation could reach the
// caller by neither route.
Status Unimplemented::CreateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status Unimplemented::CreateEventsExternalApprovalData(const Context&, std::string_view,
                                                       const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteAllEventsExternalApprovalData(const Context&, std::string_view,
                                                          int64_t) {
  return Fail(NotImplemented());
}

// Independent of DeleteAllEventsExternalApprovalData above: neither calls the other, so a caller
// cannot expect one to do the work of both.
Status Unimplemented::DeleteEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::Event> Unimplemented::GetEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Event>> Unimplemented::GetEvents(const Context&, std::string_view,
                                                    std::string_view,
                                                    const std::optional<common::timeutil::Time>&,
                                                    const std::optional<common::timeutil::Time>&,
                                                    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::EventExternalApprovalData> Unimplemented::GetEventsExternalApprovalDataByEmail(
    const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

// Returns a vector, as one event may have several records; the lookups by email and by token each
// yield a single one.
Result<std::vector<types::EventExternalApprovalData>>
Unimplemented::GetEventsExternalApprovalDataByEventId(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// The token is not compared with anything, so the failure does not tell whether it is valid. No
// event id is passed, unlike in the lookup by email.
Result<types::EventExternalApprovalData> Unimplemented::GetEventsExternalApprovalDataByToken(
    const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<EventCalsObjectsIds> Unimplemented::GetEventsResourcesCalsObjectsIds(const Context&,
                                                                            std::string_view,
                                                                            int64_t) {
  return Fail(NotImplemented());
}

// An empty list would tell a periodic job that no event is ready; the error tells it that the
// question cannot be answered.
Result<std::vector<types::EventApprovalSummary>> Unimplemented::GetReadyApprovalEvents(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateEventsExternalApproval(const Context&, std::string_view,
                                                   const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

// Categories, offices and resources each have create, list, update and delete operations, and all
// of them fail here. A storage that supplies only some leaves the others failing, for example
// resources that can be created but not listed.
Status Unimplemented::CreateResourcesCategory(const Context&, std::string_view,
                                              const types::Category&) {
  return Fail(NotImplemented());
}

Status Unimplemented::CreateResourcesOffice(const Context&, std::string_view,
                                            const types::Office&) {
  return Fail(NotImplemented());
}

Status Unimplemented::CreateResourcesResource(const Context&, std::string_view,
                                              const types::Resource&) {
  return Fail(NotImplemented());
}

// Nothing that might still refer to the category is examined, so the failure does not mean that it
// is in use.
Status Unimplemented::DeleteResourcesCategory(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status Unimplemented::DeleteResourcesResource(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Category>> Unimplemented::GetResourcesCategories(const Context&,
                                                                    std::string_view,
                                                                    const types::Pagination&) {
  return Fail(NotImplemented());
}

// Of the three kinds, only offices can be fetched singly as well as in a list.
Result<types::Office> Unimplemented::GetResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Office>> Unimplemented::GetResourcesOffices(const Context&, std::string_view,
                                                               const types::Pagination&) {
  return Fail(NotImplemented());
}

// The two optional numbers have the same type and can be swapped unnoticed. An empty optional, a 0
// and an empty span are different inputs, and an implementation has to decide what each one
// selects.
Result<Page<types::Resource>> Unimplemented::GetResourcesResources(const Context&, std::string_view,
                                                                   std::optional<int64_t>,
                                                                   std::optional<int64_t>,
                                                                   std::span<const int64_t>,
                                                                   const types::Pagination&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateResourcesCategory(const Context&, std::string_view,
                                              const types::Category&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateResourcesOffice(const Context&, std::string_view,
                                            const types::Office&) {
  return Fail(NotImplemented());
}

Status Unimplemented::UpdateResourcesResource(const Context&, std::string_view,
                                              const types::Resource&) {
  return Fail(NotImplemented());
}

Result<types::ShareFreeTimeData> Unimplemented::GetShareFreeTimeData(const Context&,
                                                                     std::string_view,
                                                                     std::string_view) {
  return Fail(NotImplemented());
}

// Has the same parameter and result types as GetShareFreeTimeData, so calling one in place of the
// other compiles; only the name tells them apart.
Result<types::ShareFreeTimeData> Unimplemented::GetShareFreeTimeDataByToken(const Context&,
                                                                            std::string_view,
                                                                            std::string_view) {
  return Fail(NotImplemented());
}

// The only operation here that writes this data, with no separate create, so an implementation has
// to cope with a first save as well as a change.
Status Unimplemented::UpdateShareFreeTimeData(const Context&, std::string_view,
                                              const types::ShareFreeTimeData&) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::mailstorage
