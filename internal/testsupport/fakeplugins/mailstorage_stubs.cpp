// The mail-storage operations that the fake MailStorage does not model: each fails with
// "not implemented" or gives its zero value.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

namespace vesk::testsupport::fakeplugins {

Status MailStorage::CheckSettings(const Context&, const base::SettingsRecord&) {
  return Fail(NotImplemented());
}

Result<int64_t> MailStorage::GetDefaultQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> MailStorage::GetHost(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

std::string MailStorage::GetPrefix(std::string_view) { return {}; }

Result<int64_t> MailStorage::GetQuotaThreshold(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> MailStorage::GetRecoveryName(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::optional<types::SmartHost>> MailStorage::GetSmartHost(const Context&,
                                                                  std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> MailStorage::GetSystemFolders(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> MailStorage::GetTrashAdditionalQuota(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

bool MailStorage::HaveSharedFolders() { return false; }

Result<bool> MailStorage::IsRecoveryEnabled(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

bool MailStorage::StorageNotReady(const Context&, std::string_view) { return false; }

bool MailStorage::SupportsCalsFeatures() { return false; }

Status MailStorage::ClearRecovery(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteMailbox(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<uint64_t> MailStorage::GetDeletedMsgCount(const Context&, std::string_view, std::string_view,
                                                 std::string_view) {
  return Fail(NotImplemented());
}

Result<std::unique_ptr<types::ImapFolder>> MailStorage::GetInbox(const Context&, std::string_view,
                                                                 std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::Mbox>> MailStorage::GetMailboxes(const Context&, std::string_view,
                                                    std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<MboxCount> MailStorage::GetMboxCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<MboxInfo> MailStorage::GetMboxInfo(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<bool> MailStorage::GetRecoveryHide(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::RenameDomain(const Context&, std::string_view, std::string_view,
                                 const RenameFinish&) {
  return Fail(NotImplemented());
}

Status MailStorage::RenameMailbox(const Context&, std::string_view, std::string_view,
                                  std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::SetMailboxArchived(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

Status MailStorage::SetRecoveryHide(const Context&, std::string_view, std::string_view, bool) {
  return Fail(NotImplemented());
}

Result<int64_t> MailStorage::GetExternalDailySentMsgCount(const Context&, std::string_view,
                                                          std::string_view) {
  return Fail(NotImplemented());
}

Result<int64_t> MailStorage::GetInternalDailySentMsgCount(const Context&, std::string_view,
                                                          std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::RuleStruct>> MailStorage::GetParsedGlobalRules(const Context&,
                                                                         std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::RuleStruct>> MailStorage::GetParsedOutgoingGlobalRules(const Context&,
                                                                                 std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::IncDailySentMsgCount(const Context&, std::string_view, std::string_view,
                                         int64_t, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::ResetDailySentMsgCount(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::SaveGlobalRules(const Context&, std::string_view,
                                    std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

Status MailStorage::SaveOutgoingGlobalRules(const Context&, std::string_view,
                                            std::span<const types::RuleStruct>) {
  return Fail(NotImplemented());
}

Status MailStorage::AddMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                           std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteMailboxSharedAccess(const Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view,
                                              std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<std::string>> MailStorage::MailboxSharedAccessList(const Context&, std::string_view,
                                                               std::string_view, std::string_view,
                                                               const types::Pagination&) {
  return Fail(NotImplemented());
}

void MailStorage::AddSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                        std::string_view, std::string_view, std::string_view) {}

Status MailStorage::CreateSharedFolder(const Context&, std::string_view, std::string_view,
                                       std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteSharedFolder(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

void MailStorage::DeleteSharedFolderAccess(const Context&, std::string_view, std::string_view,
                                           std::string_view, std::string_view) {}

Result<std::any> MailStorage::DeleteSharedFolderAllAccesses(const Context&, std::string_view,
                                                            std::string_view) {
  return Fail(NotImplemented());
}

Result<std::pair<types::SharedFolderMeta, int64_t>> MailStorage::GetSharedFolder(
    const Context&, std::string_view, std::string_view, std::string_view, bool, bool,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedFolderMeta>> MailStorage::GetSharedFolderNamesAndOwners(
    const Context&, std::string_view, std::string_view, bool, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::string> MailStorage::GetSharedFolderOwner(const Context&, std::string_view,
                                                      std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> MailStorage::GetSharedFolderRoot(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

bool MailStorage::SharedFolderExists(const Context&, std::string_view, std::string_view) {
  return false;
}

Status MailStorage::AddCIDRAccessPolicy(const Context&, std::string_view,
                                        const types::CIDRAccessPolicy&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddUpdateCIDRAccessPool(const Context&, std::string_view,
                                            const types::CIDRAccessPool&) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteCIDRAccessPolicy(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteCIDRAccessPool(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<std::map<std::string, std::vector<std::string>>> MailStorage::GetCIDRAccessAllIPs(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPolicy>> MailStorage::GetCIDRAccessPolicyList(
    const Context&, std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::CIDRAccessPool>> MailStorage::GetCIDRAccessPoolsList(const Context&,
                                                                        std::string_view,
                                                                        const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> MailStorage::GetCIDRUsedGroups(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::ChangeMultiStorageAccessKey(const Context&, std::string_view, std::string_view,
                                                std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DropChangeStorage(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<settingsdb::TaskWithProgressInfo> MailStorage::GetChangeStorageInfo(const Context&,
                                                                           std::string_view,
                                                                           std::string_view) {
  return Fail(NotImplemented());
}

Result<types::ExportInfo> MailStorage::GetExportInfo(const Context&, std::string_view,
                                                     std::string_view) {
  return Fail(NotImplemented());
}

Result<types::MailsPermDeletionInfo> MailStorage::GetMailsPermDeletionInfo(const Context&,
                                                                           std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::PrepareChangeStorage(const Context&, std::string_view, std::string_view,
                                         std::string_view) {
  return Fail(NotImplemented());
}

void MailStorage::ResetStorageConns(std::string_view) {}

Status MailStorage::StartChangeStorage(const Context&, std::string_view, std::string_view,
                                       std::string_view, bool) {
  return Fail(NotImplemented());
}

Status MailStorage::StartExportMailbox(const Context&, std::string_view, std::string_view,
                                       std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::StartMailsPermDeletion(const Context&, std::string_view,
                                           const types::MailsPermDeletionInfo&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddCalendarAccess(const Context&, std::string_view, int64_t, std::string_view,
                                      std::string_view, bool) {
  return Fail(NotImplemented());
}

Status MailStorage::AddCalendarObjectData(const Context&, std::string_view, std::string_view,
                                          const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddUserCalendar(const Context&, std::string_view, std::string_view,
                                    std::string_view, int64_t, int64_t, bool, std::string_view,
                                    bool) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteAllSharedAccessForUserCalendars(const Context&, std::string_view,
                                                          std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> MailStorage::DeleteCalendarAccess(const Context&, std::string_view,
                                                                   int64_t, std::string_view, bool,
                                                                   const types::Pagination&) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteCalendarObject(const Context&, std::string_view, int64_t,
                                         std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteCalendarObjectById(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteUserCalendar(const Context&, std::string_view, std::string_view,
                                       std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarAttendee>> MailStorage::GetAttendees(const Context&,
                                                                       std::string_view,
                                                                       std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarObject>> MailStorage::GetBusyObjects(
    const Context&, std::string_view, std::string_view, std::span<const std::string>,
    const common::timeutil::Time&, const common::timeutil::Time&) {
  return Fail(NotImplemented());
}

Result<types::Calendar> MailStorage::GetCalendar(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::CalendarAccess>> MailStorage::GetCalendarAccess(const Context&, std::string_view,
                                                                   int64_t, bool, bool,
                                                                   const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::CalendarObjectWithData> MailStorage::GetCalendarObjectData(const Context&,
                                                                         std::string_view, int64_t,
                                                                         std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::CalendarObject>> MailStorage::GetCalendarObjects(
    const Context&, std::string_view, const types::Calendar&,
    const std::optional<common::timeutil::Time>&, const std::optional<common::timeutil::Time>&) {
  return Fail(NotImplemented());
}

Result<std::vector<int64_t>> MailStorage::GetCalsObjectsIds(const Context&, std::string_view,
                                                            std::string_view) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedCalendar>> MailStorage::GetSharedCalendars(
    const Context&, std::string_view, std::string_view, std::span<const std::string>, int64_t,
    const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::optional<types::Calendar>> MailStorage::GetUserCalendar(const Context&,
                                                                    std::string_view,
                                                                    std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Calendar>> MailStorage::GetUserCalendars(const Context&, std::string_view,
                                                            std::string_view,
                                                            const types::Pagination&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateAttendee(const Context&, std::string_view, std::string_view,
                                   const types::CalendarAttendee&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateCalendarAccess(const Context&, std::string_view, int64_t,
                                         std::string_view, bool, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateCalendarCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateCalendarObjectData(const Context&, std::string_view, std::string_view,
                                             const types::CalendarObjectWithData&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateUserCalendar(const Context&, std::string_view, std::string_view,
                                       const types::Calendar&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                  std::string_view, bool) {
  return Fail(NotImplemented());
}

Status MailStorage::AddBookObjectData(const Context&, std::string_view, std::string_view,
                                      const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddUserBook(const Context&, std::string_view, std::string_view,
                                std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteAllSharedAccessForUserBooks(const Context&, std::string_view,
                                                      std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                     bool) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteBookObject(const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteUserBook(const Context&, std::string_view, std::string_view,
                                   std::optional<int64_t>, const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::BookAccess>> MailStorage::GetBookAccess(const Context&, std::string_view,
                                                           int64_t, bool,
                                                           const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::BookObjectWithData> MailStorage::GetBookObjectData(const Context&, std::string_view,
                                                                 int64_t, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::BookObject>> MailStorage::GetBookObjects(const Context&, std::string_view,
                                                                   const types::Book&) {
  return Fail(NotImplemented());
}

Result<Page<types::SharedBook>> MailStorage::GetSharedBooks(const Context&, std::string_view,
                                                            std::string_view,
                                                            std::span<const std::string>, int64_t,
                                                            const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<std::optional<types::Book>> MailStorage::GetUserBook(const Context&, std::string_view,
                                                            std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Book>> MailStorage::GetUserBooks(const Context&, std::string_view,
                                                    std::string_view, const types::Pagination&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateBookAccess(const Context&, std::string_view, int64_t, std::string_view,
                                     bool, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateBookCtag(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateBookObjectData(const Context&, std::string_view, std::string_view,
                                         const types::BookObjectWithData&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateUserBook(const Context&, std::string_view, std::string_view,
                                   const types::Book&) {
  return Fail(NotImplemented());
}

Status MailStorage::AddEventsResourcesCalsObjectsId(const Context&, std::string_view, int64_t,
                                                    int64_t, int64_t, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::CreateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status MailStorage::CreateEventsExternalApprovalData(const Context&, std::string_view,
                                                     const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteAllEventsExternalApprovalData(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::Event> MailStorage::GetEvent(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Event>> MailStorage::GetEvents(const Context&, std::string_view,
                                                  std::string_view,
                                                  const std::optional<common::timeutil::Time>&,
                                                  const std::optional<common::timeutil::Time>&,
                                                  const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::EventExternalApprovalData> MailStorage::GetEventsExternalApprovalDataByEmail(
    const Context&, std::string_view, int64_t, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::EventExternalApprovalData>>
MailStorage::GetEventsExternalApprovalDataByEventId(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<types::EventExternalApprovalData> MailStorage::GetEventsExternalApprovalDataByToken(
    const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<EventCalsObjectsIds> MailStorage::GetEventsResourcesCalsObjectsIds(const Context&,
                                                                          std::string_view,
                                                                          int64_t) {
  return Fail(NotImplemented());
}

Result<std::vector<types::EventApprovalSummary>> MailStorage::GetReadyApprovalEvents(
    const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateEvent(const Context&, std::string_view, const types::Event&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateEventsExternalApproval(const Context&, std::string_view,
                                                 const types::EventExternalApprovalData&) {
  return Fail(NotImplemented());
}

Status MailStorage::CreateResourcesCategory(const Context&, std::string_view,
                                            const types::Category&) {
  return Fail(NotImplemented());
}

Status MailStorage::CreateResourcesOffice(const Context&, std::string_view, const types::Office&) {
  return Fail(NotImplemented());
}

Status MailStorage::CreateResourcesResource(const Context&, std::string_view,
                                            const types::Resource&) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteResourcesCategory(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Status MailStorage::DeleteResourcesResource(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Category>> MailStorage::GetResourcesCategories(const Context&, std::string_view,
                                                                  const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<types::Office> MailStorage::GetResourcesOffice(const Context&, std::string_view, int64_t) {
  return Fail(NotImplemented());
}

Result<Page<types::Office>> MailStorage::GetResourcesOffices(const Context&, std::string_view,
                                                             const types::Pagination&) {
  return Fail(NotImplemented());
}

Result<Page<types::Resource>> MailStorage::GetResourcesResources(const Context&, std::string_view,
                                                                 std::optional<int64_t>,
                                                                 std::optional<int64_t>,
                                                                 std::span<const int64_t>,
                                                                 const types::Pagination&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateResourcesCategory(const Context&, std::string_view,
                                            const types::Category&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateResourcesOffice(const Context&, std::string_view, const types::Office&) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateResourcesResource(const Context&, std::string_view,
                                            const types::Resource&) {
  return Fail(NotImplemented());
}

Result<types::ShareFreeTimeData> MailStorage::GetShareFreeTimeData(const Context&, std::string_view,
                                                                   std::string_view) {
  return Fail(NotImplemented());
}

Result<types::ShareFreeTimeData> MailStorage::GetShareFreeTimeDataByToken(const Context&,
                                                                          std::string_view,
                                                                          std::string_view) {
  return Fail(NotImplemented());
}

Status MailStorage::UpdateShareFreeTimeData(const Context&, std::string_view,
                                            const types::ShareFreeTimeData&) {
  return Fail(NotImplemented());
}


}  // namespace vesk::testsupport::fakeplugins
