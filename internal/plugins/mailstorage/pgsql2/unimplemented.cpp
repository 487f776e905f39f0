// The operations of the mail-storage interface that the PostgreSQL storage does not implement
// yet: each fails with the traced "not implemented", where the trace line names the operation.

#include <source_location>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace journal = common::journal;

namespace {

// Answers the storage calls defined here without touching a database, a connection or their
// arguments, which are left unnamed. The error is built in one helper whose default argument is
// evaluated at the place of the call, so the trace carries the location of the operation itself; a
// wrapper around the helper would put its own location there instead. Operations that return a
// Result or Status hand that error to the caller. Four cannot: two void ones write it to the debug
// journal, one answers a plain false, and one does nothing.
Error NotImplemented(std::source_location loc = std::source_location::current()) {
  return common::trace::Error("not implemented", loc);
}

}  // namespace

// The error stands in place of a number, so a caller cannot mistake the answer for a quota of 0.
Result<int64_t> pgStorage::GetDefaultQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Fails instead of returning an empty string, which would read as a host that is set but blank.
Result<std::string> pgStorage::GetHost(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> pgStorage::GetQuotaThreshold(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> pgStorage::GetRecoveryName(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// There are two levels to tell apart: an empty optional would be a successful answer without a
// smart host, while this is a failed Result. Test the Result before looking at the optional.
Result<std::optional<types::SmartHost>> pgStorage::GetSmartHost(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// An empty list would be a success; callers that loop over the names have to check for the error
// first.
Result<std::vector<std::string>> pgStorage::GetSystemFolders(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> pgStorage::GetTrashAdditionalQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The Result has a truth value of its own, apart from the bool it carries. Here it is the Result
// that is false, and there is no bool inside to read.
Result<bool> pgStorage::IsRecoveryEnabled(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The context is not looked at either, so a cancelled one gets this same error and not a
// cancellation.
Status pgStorage::ClearRecovery(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Returns before a statement is sent: after the call the mailbox and its tables are as they were.
Status pgStorage::DeleteMailbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The count is unsigned and has no negative value to spare as a signal, so failure is carried by
// the Result alone.
Result<uint64_t> pgStorage::GetDeletedMsgCount(const Context&, std::string_view, std::string_view,
                                               std::string_view) {
  return Fail(NotImplemented());
}

// No folder is allocated and no null pointer is passed off as success. The caller owns nothing
// after this call.
Result<std::unique_ptr<types::ImapFolder>> pgStorage::GetInbox(const Context&, std::string_view,
                                                               std::string_view) {
  return Fail(NotImplemented());
}

// A loop that reads page by page must stop on the error; it does not get an empty page that would
// mark the end.
Result<Page<types::Mbox>> pgStorage::GetMailboxes(const Context&, std::string_view,
                                                  std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

// The failure takes the place of the whole structure, so there are no partly filled counts to use.
Result<MboxCount> pgStorage::GetMboxCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<MboxInfo> pgStorage::GetMboxInfo(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<bool> pgStorage::GetRecoveryHide(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Neither archived nor not archived: code that treats an error as false would be making that
// choice itself.
Result<bool> pgStorage::IsMailboxArchived(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Creates nothing, so a caller cannot count on an inbox being there afterwards.
Status pgStorage::PrepareInbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The RenameFinish argument is neither called nor kept. Work that a caller puts in it does not
// run, and what it refers to may be released as soon as this returns.
Status pgStorage::RenameDomain(const Context&, std::string_view, std::string_view,
                               const RenameFinish&) {
  return Fail(NotImplemented());
}

// Old and new names are not compared or checked, so renaming a mailbox to its own name fails as
// well.
Status pgStorage::RenameMailbox(const Context&, std::string_view, std::string_view,
                                std::string_view) {
  return Fail(NotImplemented());
}

// The flag makes no difference: setting and clearing both fail and leave the stored state alone.
Status pgStorage::SetMailboxArchived(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

Status pgStorage::SetRecoveryHide(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

// A caller that enforces a daily limit gets an error here and not a count of 0, which would look
// like an unused allowance.
Result<int64_t> pgStorage::GetExternalDailySentMsgCount(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> pgStorage::GetInternalDailySentMsgCount(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

// Fails even for a domain without rules, where an empty vector might be expected.
Result<std::vector<types::RuleStruct>> pgStorage::GetParsedGlobalRules(const Context&,
                                                                       std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::RuleStruct>> pgStorage::GetParsedOutgoingGlobalRules(const Context&,
                                                                               std::string_view) {
  return Fail(NotImplemented());
}

// The two amounts are not checked, so passing 0 for both is still an error and not a call without
// effect.
Status pgStorage::IncDailySentMsgCount(const Context&, std::string_view, std::string_view, int64_t,
                                       int64_t) {
  return Fail(NotImplemented());
}

// Counters keep their values. A periodic caller gets the same failure on each run, as nothing is
// remembered between calls.
Status pgStorage::ResetDailySentMsgCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The span only borrows the caller's rules and nothing is copied from it. An empty span fails too,
// so it cannot be used here to clear the rules.
Status pgStorage::SaveGlobalRules(const Context&, std::string_view,
                                  std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

Status pgStorage::SaveOutgoingGlobalRules(const Context&, std::string_view,
                                          std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

// No grant is stored, and a repeated call fails in the same way and not as a duplicate.
Status pgStorage::AddMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                         std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The answer is neither a grant nor a refusal. An empty span of names gives the same error, so the
// caller must decide what a failed check means for access.
Result<bool> pgStorage::CheckMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                                 std::span<const std::string>) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                            std::string_view, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// The total that would come with a page is not available either; the error replaces page and total
// together.
Result<Page<std::string>> pgStorage::MailboxSharedAccessList(const Context&, std::string_view,
                                                             std::string_view, std::string_view,
                                                             const types::Pagination&) {
  return Fail(NotImplemented());
}

// The function returns void, so the caller is not told and simply goes on. The error goes to the
// debug journal with this operation's location and is the one trace the call leaves.
void pgStorage::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view) {
  journal::Debug(NotImplemented());
}

// No folder exists after the call, so a caller should not go on to hand out access to it.
Status pgStorage::CreateSharedFolder(const Context&, std::string_view, std::string_view,
                                     std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteSharedFolder(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Works like its adding counterpart: the error is logged at debug level and not returned. Access
// that was granted before stays as it was.
void pgStorage::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                         std::string_view, std::string_view) {
  journal::Debug(NotImplemented());
}

// No std::any is produced, so an any_cast must wait until the Result has been checked.
Result<std::any> pgStorage::DeleteSharedFolderAllAccesses(const Context&, std::string_view,
                                                          std::string_view) {
  return Fail(NotImplemented());
}

// Folder data and count come as a pair and fail together; neither half can be used alone.
Result<std::pair<types::SharedFolderMeta, int64_t>> pgStorage::GetSharedFolder(
    const Context&, std::string_view, std::string_view, std::string_view, bool, bool,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedFolderMeta>> pgStorage::GetSharedFolderNamesAndOwners(
    const Context&, std::string_view, std::string_view, bool, const types::Pagination&) {
  return Fail(NotImplemented());
}

// Fails for a folder that exists and for one that does not, so the error says nothing about
// whether the folder has an owner.
Result<std::string> pgStorage::GetSharedFolderOwner(const Context&, std::string_view,
                                                    std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> pgStorage::GetSharedFolderRoot(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// A plain bool leaves no room for an error, so the answer is false for whatever names are passed,
// and nothing is logged. Callers cannot read from it whether a lookup took place.
bool pgStorage::SharedFolderExists(const Context&, std::string_view, std::string_view) {
  return false;
}

// The policy is taken by reference and not read, so a malformed one gets the same error as a good
// one.
Status pgStorage::AddCIDRAccessPolicy(const Context&, std::string_view,
                                      const types::CIDRAccessPolicy&) {
  return Fail(NotImplemented());
}

// One operation serves for adding and updating, and the pool's id is not inspected to tell the two
// apart: both fail.
Status pgStorage::AddUpdateCIDRAccessPool(const Context&, std::string_view,
                                          const types::CIDRAccessPool&) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteCIDRAccessPolicy(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteCIDRAccessPool(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// No map is returned, so looking up a group in it has to come after the error check.
Result<std::map<std::string, std::vector<std::string>>> pgStorage::GetCIDRAccessAllIPs(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPolicy>> pgStorage::GetCIDRAccessPolicyList(const Context&,
                                                                         std::string_view,
                                                                         const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPool>> pgStorage::GetCIDRAccessPoolsList(const Context&,
                                                                      std::string_view,
                                                                      const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> pgStorage::GetCIDRUsedGroups(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// Sends no update to the registry: the mailbox keeps its access key, and its data stays where it
// is.
Status pgStorage::ChangeMultiStorageAccessKey(const Context&, std::string_view, std::string_view,
                                              std::string_view) {
  return Fail(NotImplemented());
}

// There is no running task to stop here, and the failure does not mean that one was found.
Status pgStorage::DropChangeStorage(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Reports no progress figure. A caller that polls should end on this error, since repeating the
// call gives the same result.
Result<settingsdb::TaskWithProgressInfo> pgStorage::GetChangeStorageInfo(const Context&,
                                                                         std::string_view,
                                                                         std::string_view) {
  return Fail(NotImplemented());
}

Result<types::ExportInfo> pgStorage::GetExportInfo(const Context&, std::string_view,
                                                   std::string_view) {
  return Fail(NotImplemented());
}

Result<types::MailsPermDeletionInfo> pgStorage::GetMailsPermDeletionInfo(const Context&,
                                                                         std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::PrepareChangeStorage(const Context&, std::string_view, std::string_view,
                                       std::string_view) {
  return Fail(NotImplemented());
}

// Takes no context and returns nothing. The body is empty, so it can be called with any argument
// and any number of times without an effect, and connections stay as they are.
void pgStorage::ResetStorageConns(std::string_view) {}

// Fails at once, in the caller's thread: no background task is started and no mboxTransfer is
// built. The final flag does not change that.
Status pgStorage::StartChangeStorage(const Context&, std::string_view, std::string_view,
                                     std::string_view, bool) {
  return Fail(NotImplemented());
}

// No export is begun, so there is no task whose state could be asked for afterwards.
Status pgStorage::StartExportMailbox(const Context&, std::string_view, std::string_view,
                                     std::string_view) {
  return Fail(NotImplemented());
}

// The deletion settings are not read and no message is removed before the error is returned.
Status pgStorage::StartMailsPermDeletion(const Context&, std::string_view,
                                         const types::MailsPermDeletionInfo&) {
  return Fail(NotImplemented());
}

Status pgStorage::AddCalendarAccess(const Context&, std::string_view, int64_t, std::string_view,
                                    std::string_view, bool) {
  return Fail(NotImplemented());
}

// The object and its data are left with the caller and not stored, so they are lost if the caller
// drops them after the failure.
Status pgStorage::AddCalendarObjectData(const Context&, std::string_view, std::string_view,
                                        const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

Status pgStorage::AddUserCalendar(const Context&, std::string_view, std::string_view,
                                  std::string_view, int64_t, int64_t, bool, std::string_view,
                                  bool) {
  return Fail(NotImplemented());
}

// Existing grants stay in force. Code that removes a user should not take them as withdrawn after
// this call.
Status pgStorage::DeleteAllSharedAccessForUserCalendars(const Context&, std::string_view,
                                                        std::string_view) {
  return Fail(NotImplemented());
}

// The list would name entries affected by the deletion; with the error there is none, and nothing
// was deleted.
Result<std::vector<std::string>> pgStorage::DeleteCalendarAccess(const Context&, std::string_view,
                                                                 int64_t, std::string_view, bool,
                                                                 const types::Pagination&) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteCalendarObject(const Context&, std::string_view, int64_t,
                                       std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteCalendarObjectById(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// An empty optional and a given id end the same way, so neither one calendar nor a range of them
// is deleted.
Status pgStorage::DeleteUserCalendar(const Context&, std::string_view, std::string_view,
                                     std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarAttendee>> pgStorage::GetAttendees(const Context&,
                                                                     std::string_view,
                                                                     std::string_view) {
  return Fail(NotImplemented());
}

// The two times are not compared, so a start later than the end gets this error and not a
// complaint about the range. An empty result would wrongly read as free time, hence the failure
// matters to callers.
Result<std::vector<types::CalendarObject>> pgStorage::GetBusyObjects(
    const Context&, std::string_view, std::string_view, std::span<const std::string>,
    const common::timeutil::Time&, const common::timeutil::Time&) {
  return Fail(NotImplemented());
}

Result<types::Calendar> pgStorage::GetCalendar(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::CalendarAccess>> pgStorage::GetCalendarAccess(const Context&, std::string_view,
                                                                 int64_t, bool, bool,
                                                                 const types::Pagination&) {
  return Fail(NotImplemented());
}

// Fails without a lookup, so the error must not be taken to mean that the object does not exist.
Result<types::CalendarObjectWithData> pgStorage::GetCalendarObjectData(const Context&,
                                                                       std::string_view, int64_t,
                                                                       std::string_view) {
  return Fail(NotImplemented());
}

// Both time bounds are optional, and leaving out one or both changes nothing in the outcome.
Result<std::vector<types::CalendarObject>> pgStorage::GetCalendarObjects(
    const Context&, std::string_view, const types::Calendar&,
    const std::optional<common::timeutil::Time>&, const std::optional<common::timeutil::Time>&) {
  return Fail(NotImplemented());
}

Result<std::vector<int64_t>> pgStorage::GetCalsObjectsIds(const Context&, std::string_view,
                                                          std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedCalendar>> pgStorage::GetSharedCalendars(const Context&, std::string_view,
                                                                  std::string_view,
                                                                  std::span<const std::string>,
                                                                  int64_t,
                                                                  const types::Pagination&) {
  return Fail(NotImplemented());
}

// As with other optional results here, a missing calendar would be a success with nothing inside;
// this failure comes before that question is asked.
Result<std::optional<types::Calendar>> pgStorage::GetUserCalendar(const Context&, std::string_view,
                                                                  std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Calendar>> pgStorage::GetUserCalendars(const Context&, std::string_view,
                                                          std::string_view,
                                                          const types::Pagination&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateAttendee(const Context&, std::string_view, std::string_view,
                                 const types::CalendarAttendee&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateCalendarAccess(const Context&, std::string_view, int64_t, std::string_view,
                                       bool, std::string_view) {
  return Fail(NotImplemented());
}

// The tag is left unchanged, so clients that compare it would see no sign of a change.
Status pgStorage::UpdateCalendarCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateCalendarObjectData(const Context&, std::string_view, std::string_view,
                                           const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

// The calendar is passed as const and not modified, so the caller's copy and the stored one may
// differ after the failure.
Status pgStorage::UpdateUserCalendar(const Context&, std::string_view, std::string_view,
                                     const types::Calendar&) {
  return Fail(NotImplemented());
}

Status pgStorage::AddBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                std::string_view, bool) {
  return Fail(NotImplemented());
}

// Fails before the data is looked at, so the size or format of the contact plays no part.
Status pgStorage::AddBookObjectData(const Context&, std::string_view, std::string_view,
                                    const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status pgStorage::AddUserBook(const Context&, std::string_view, std::string_view,
                              std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteAllSharedAccessForUserBooks(const Context&, std::string_view,
                                                    std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                   bool) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteBookObject(const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

// The optional id follows the same pattern as for calendars: with or without it, no book is
// removed.
Status pgStorage::DeleteUserBook(const Context&, std::string_view, std::string_view,
                                 std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::BookAccess>> pgStorage::GetBookAccess(const Context&, std::string_view, int64_t,
                                                         bool, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::BookObjectWithData> pgStorage::GetBookObjectData(const Context&, std::string_view,
                                                               int64_t, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::BookObject>> pgStorage::GetBookObjects(const Context&, std::string_view,
                                                                 const types::Book&) {
  return Fail(NotImplemented());
}

// The groups come as a borrowed span that is not read, so it may be empty or built from
// temporaries that last for the call.
Result<Page<types::SharedBook>> pgStorage::GetSharedBooks(const Context&, std::string_view,
                                                          std::string_view,
                                                          std::span<const std::string>, int64_t,
                                                          const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::optional<types::Book>> pgStorage::GetUserBook(const Context&, std::string_view,
                                                          std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Book>> pgStorage::GetUserBooks(const Context&, std::string_view,
                                                  std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                   bool, std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateBookCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateBookObjectData(const Context&, std::string_view, std::string_view,
                                       const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateUserBook(const Context&, std::string_view, std::string_view,
                                 const types::Book&) {
  return Fail(NotImplemented());
}

// Four ids of the same type stand side by side and none is checked, so swapped arguments would go
// unnoticed here.
Status pgStorage::AddEventsResourcesCalsObjectsId(const Context&, std::string_view, int64_t,
                                                  int64_t, int64_t, int64_t) {
  return Fail(NotImplemented());
}

// No event is stored and no id comes back, as a Status carries success or an error and no value.
Status pgStorage::CreateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status pgStorage::CreateEventsExternalApprovalData(const Context&, std::string_view,
                                                   const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteAllEventsExternalApprovalData(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// Nothing linked to the event is touched either; there is no partial deletion to undo.
Status pgStorage::DeleteEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::Event> pgStorage::GetEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Event>> pgStorage::GetEvents(const Context&, std::string_view, std::string_view,
                                                const std::optional<common::timeutil::Time>&,
                                                const std::optional<common::timeutil::Time>&,
                                                const types::Pagination&) {
  return Fail(NotImplemented());
}

// The lookup by email, the one by event id and the one by token each fail on their own; a caller
// cannot fall back from one to another.
Result<types::EventExternalApprovalData> pgStorage::GetEventsExternalApprovalDataByEmail(
    const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

// Returns a list where its neighbours return one entry, but an event without approvals is not told
// apart from this failure.
Result<std::vector<types::EventExternalApprovalData>>
pgStorage::GetEventsExternalApprovalDataByEventId(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::EventExternalApprovalData> pgStorage::GetEventsExternalApprovalDataByToken(
    const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<EventCalsObjectsIds> pgStorage::GetEventsResourcesCalsObjectsIds(const Context&,
                                                                        std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// A scheduler that asks for ready events gets an error on each round and should not treat it as an
// empty queue.
Result<std::vector<types::EventApprovalSummary>> pgStorage::GetReadyApprovalEvents(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateEventsExternalApproval(const Context&, std::string_view,
                                               const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

Status pgStorage::CreateResourcesCategory(const Context&, std::string_view,
                                          const types::Category&) {
  return Fail(NotImplemented());
}

Status pgStorage::CreateResourcesOffice(const Context&, std::string_view, const types::Office&) {
  return Fail(NotImplemented());
}

// Category and office are not checked for existence, so the error gives no hint about references
// inside the resource.
Status pgStorage::CreateResourcesResource(const Context&, std::string_view,
                                          const types::Resource&) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteResourcesCategory(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

// Resources that belong to the office remain, along with the office itself.
Status pgStorage::DeleteResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status pgStorage::DeleteResourcesResource(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Category>> pgStorage::GetResourcesCategories(const Context&, std::string_view,
                                                                const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::Office> pgStorage::GetResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Office>> pgStorage::GetResourcesOffices(const Context&, std::string_view,
                                                           const types::Pagination&) {
  return Fail(NotImplemented());
}

// Two optional filters, a span of ids and the paging are all ignored; no combination, not even one
// without filters, gives a page.
Result<Page<types::Resource>> pgStorage::GetResourcesResources(const Context&, std::string_view,
                                                               std::optional<int64_t>,
                                                               std::optional<int64_t>,
                                                               std::span<const int64_t>,
                                                               const types::Pagination&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateResourcesCategory(const Context&, std::string_view,
                                          const types::Category&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateResourcesOffice(const Context&, std::string_view, const types::Office&) {
  return Fail(NotImplemented());
}

Status pgStorage::UpdateResourcesResource(const Context&, std::string_view,
                                          const types::Resource&) {
  return Fail(NotImplemented());
}

Result<types::ShareFreeTimeData> pgStorage::GetShareFreeTimeData(const Context&, std::string_view,
                                                                 std::string_view) {
  return Fail(NotImplemented());
}

// A token that is unknown and one that is valid get the same error, so the result cannot be used
// to judge the token.
Result<types::ShareFreeTimeData> pgStorage::GetShareFreeTimeDataByToken(const Context&,
                                                                        std::string_view,
                                                                        std::string_view) {
  return Fail(NotImplemented());
}

// Leaves the stored data and its token as they were, and the caller's structure is not altered.
Status pgStorage::UpdateShareFreeTimeData(const Context&, std::string_view,
                                          const types::ShareFreeTimeData&) {
  return Fail(NotImplemented());
}

}  // namespace vesk::plugins::mailstorage::pgsql2
