// The base class of mail storages that build only part of the interface: every operation
// besides the plug-in base ones fails with the traced "not implemented", except the void
// shared-folder grants (they log it), the boolean ones (false), GetPrefix (the empty text) and
// ResetStorageConns (nothing to reset).
#pragma once

#include "internal/plugins/mailstorage/plugin.hpp"

namespace vesk::plugins::mailstorage {

// A storage derives from it and overrides only the operations it really implements.
class Unimplemented : public Plugin {
public:
  // Each declaration in this class is marked override, so a changed signature in Plugin stops the
  // build until the same change is made here and in the storages that override it. This check
  // fails by default whatever the record holds, so a storage must supply its own before any
  // settings can pass.
  Status CheckSettings(const Context& ctx, const base::SettingsRecord& settings) override;
  // The default is an error, not a quota of zero. A caller has to test the Result before using the
  // number, because 0 from a real storage is a value and the inherited answer is not.
  Result<int64_t> GetDefaultQuota(const Context& ctx, std::string_view domain) override;
  Result<std::string> GetHost(const Context& ctx, std::string_view domain) override;
  // There is no Result and no Context here, so the operation cannot report an error. The inherited
  // empty text looks the same as a storage that really has no prefix.
  std::string GetPrefix(std::string_view address) override;
  Result<int64_t> GetQuotaThreshold(const Context& ctx, std::string_view domain) override;
  Result<std::string> GetRecoveryName(const Context& ctx, std::string_view domain) override;
  // Two layers need testing: the Result tells whether the lookup worked, and the optional inside
  // it tells whether there is a smart host. An override reports "none configured" as a successful
  // empty optional, while the inherited version fails in the outer layer.
  Result<std::optional<types::SmartHost>> GetSmartHost(const Context& ctx,
                                                       std::string_view domain) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx,
                                                    std::string_view domain) override;
  // This fails separately from GetDefaultQuota, so a storage that overrides one quota getter still
  // returns errors from the others. Code that adds the values together must check each Result
  // first.
  Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, std::string_view domain) override;
  // This answer is not derived from the other methods. A storage that overrides the shared-folder
  // operations below must override this too, or it goes on answering false.
  bool HaveSharedFolders() override;
  // Unlike the plain bool methods around it, this one returns Result<bool>, so a failed lookup can
  // be told apart from a setting that is off. Test the Result before the value inside it.
  Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view domain) override;
  // The name is negative, so the inherited false means "ready". A storage that needs time to start
  // or can be unavailable has to override this, otherwise callers are told it can be used at once.
  bool StorageNotReady(const Context& ctx, std::string_view domain) override;
  // Like HaveSharedFolders, this is a fixed false until overridden, even in a storage that already
  // implements calendar operations.
  bool SupportsCalsFeatures() override;
  Status ClearRecovery(const Context& ctx, std::string_view domain,
                       std::string_view address) override;
  Status DeleteMailbox(const Context& ctx, std::string_view domain,
                       std::string_view address) override;
  // The mailbox is named by its local part with the domain passed apart, while DeleteMailbox and
  // most of its neighbours take an address. Both are string views, so the compiler will not catch
  // the wrong form. The count is unsigned, unlike the int64_t counters further down.
  Result<uint64_t> GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                      std::string_view localPart, std::string_view folder) override;
  // The folder comes back in a unique_ptr, so the caller owns it and it is destroyed with that
  // pointer. This too takes the local part, not the address.
  Result<std::unique_ptr<types::ImapFolder>> GetInbox(const Context& ctx, std::string_view domain,
                                                      std::string_view localPart) override;
  Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, std::string_view domain,
                                         std::string_view accessKey,
                                         const types::Pagination& page) override;
  Result<MboxCount> GetMboxCount(const Context& ctx, std::string_view domain) override;
  Result<MboxInfo> GetMboxInfo(const Context& ctx, std::string_view domain,
                               std::string_view address) override;
  // The getter pairs with SetRecoveryHide, and the two are overridden separately. A storage that
  // implements just the setter would accept a change that nobody can read back through this
  // interface.
  Result<bool> GetRecoveryHide(const Context& ctx, std::string_view domain,
                               std::string_view address) override;
  Result<bool> IsMailboxArchived(const Context& ctx, std::string_view domain,
                                 std::string_view address) override;
  Status PrepareInbox(const Context& ctx, std::string_view domain,
                      std::string_view address) override;
  // The old domain stands where the other operations take their domain, and the new one follows.
  // The finish argument arrives by const reference, so an override that completes the rename after
  // returning must keep its own copy instead of the reference.
  Status RenameDomain(const Context& ctx, std::string_view oldDomain, std::string_view newDomain,
                      const RenameFinish& finish) override;
  // The current address comes before the new one. Both have the same type, so swapped arguments
  // compile and would ask for the rename in the opposite direction.
  Status RenameMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                       std::string_view newAddress) override;
  Status SetMailboxArchived(const Context& ctx, std::string_view domain, std::string_view address,
                            bool archived) override;
  Status SetRecoveryHide(const Context& ctx, std::string_view domain, std::string_view address,
                         bool hide) override;
  // The external and internal counters are read by separate calls but raised together by
  // IncDailySentMsgCount, so a storage that keeps these counts needs to override the getters, the
  // increment and the reset as a set.
  Result<int64_t> GetExternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  Result<int64_t> GetInternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  // The result is a vector that owns its rules, and it converts directly to the span that
  // SaveGlobalRules takes. A read, edit and save round trip therefore needs no conversion step.
  // The outgoing rules have their own pair of methods.
  Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(const Context& ctx,
                                                              std::string_view domain) override;
  Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, std::string_view domain) override;
  // The internal count comes first, although the external getter is declared first above. For a
  // message to 3 internal and 2 external recipients, counted per recipient, the call ends in 3, 2;
  // swapping the numbers compiles and credits the wrong counters.
  Status IncDailySentMsgCount(const Context& ctx, std::string_view domain, std::string_view address,
                              int64_t internalCount, int64_t externalCount) override;
  Status ResetDailySentMsgCount(const Context& ctx, std::string_view domain) override;
  // The span is a view of the caller's rules. An override that caches them or saves them later
  // must copy the elements before it returns.
  Status SaveGlobalRules(const Context& ctx, std::string_view domain,
                         std::span<const types::RuleStruct> rules) override;
  Status SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                 std::span<const types::RuleStruct> rules) override;
  Status AddMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                std::string_view address, std::string_view accessTo,
                                std::string_view accessType) override;
  // Several grantees can be tested in one call, for example a user together with the groups they
  // belong to. The span needs contiguous std::string objects, so a vector of string views has to
  // be converted first.
  Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                        std::string_view address,
                                        std::span<const std::string> grantees) override;
  // This takes one more text than AddMailboxSharedAccess: search comes last, after the access
  // type. With five string views in a row, check the order at each call, since the compiler
  // cannot.
  Status DeleteMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                   std::string_view address, std::string_view accessTo,
                                   std::string_view accessType, std::string_view search) override;
  Result<Page<std::string>> MailboxSharedAccessList(const Context& ctx, std::string_view domain,
                                                    std::string_view address,
                                                    std::string_view accessType,
                                                    const types::Pagination& page) override;
  // The return type is void, so a caller cannot learn that the grant did not happen; with the
  // inherited version the log entry is the sole trace. The folder comes before the creator here,
  // the reverse of CreateSharedFolder.
  void AddSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                             std::string_view creator, std::string_view address,
                             std::string_view group) override;
  Status CreateSharedFolder(const Context& ctx, std::string_view domain, std::string_view creator,
                            std::string_view folder) override;
  Status DeleteSharedFolder(const Context& ctx, std::string_view domain,
                            std::string_view folder) override;
  // This mirrors AddSharedFolderAccess without the creator, and it too gives the caller no result.
  // Code that must know whether the access is gone has to read the state back by other means.
  void DeleteSharedFolderAccess(const Context& ctx, std::string_view domain,
                                std::string_view folder, std::string_view address,
                                std::string_view group) override;
  // The value is type-erased, and the signature does not name the type inside. The reader must use
  // any_cast with exactly the type the override stored; another type, even a convertible one,
  // makes the cast fail.
  Result<std::any> DeleteSharedFolderAllAccesses(const Context& ctx, std::string_view domain,
                                                 std::string_view folder) override;
  // The creator comes before the folder, and two adjacent flags follow, byCreator and then groups.
  // Neither pair is protected by types, so a swap would go unnoticed at compile time.
  Result<std::pair<types::SharedFolderMeta, int64_t>> GetSharedFolder(
      const Context& ctx, std::string_view domain, std::string_view creator,
      std::string_view folder, bool byCreator, bool groups, const types::Pagination& page) override;
  Result<Page<types::SharedFolderMeta>> GetSharedFolderNamesAndOwners(
      const Context& ctx, std::string_view domain, std::string_view creator, bool userAccess,
      const types::Pagination& page) override;
  Result<std::string> GetSharedFolderOwner(const Context& ctx, std::string_view domain,
                                           std::string_view folderPath) override;
  Result<std::string> GetSharedFolderRoot(const Context& ctx, std::string_view domain) override;
  // A plain bool cannot carry an error, so the inherited false covers both "no such folder" and
  // "not supported". A caller that checks here before CreateSharedFolder would go on, and meet the
  // not-implemented Status from that second call.
  bool SharedFolderExists(const Context& ctx, std::string_view domain,
                          std::string_view folderPath) override;
  Status AddCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                             const types::CIDRAccessPolicy& policy) override;
  Status AddUpdateCIDRAccessPool(const Context& ctx, std::string_view domain,
                                 const types::CIDRAccessPool& pool) override;
  // Policies are deleted by group name, while pools, in the next method, are deleted by number.
  Status DeleteCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                                std::string_view group) override;
  Status DeleteCIDRAccessPool(const Context& ctx, std::string_view domain, int64_t poolId) override;
  // The std::map iterates in ascending key order, so callers see a stable order of keys. The order
  // of addresses under one key is whatever the override puts in the vector.
  Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(
      const Context& ctx, std::string_view domain) override;
  Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) override;
  Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) override;
  Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                     std::string_view domain) override;
  // The old key comes before the new one, and both are plain string views. An override that stores
  // the new key must copy the text, because the view does not own it.
  Status ChangeMultiStorageAccessKey(const Context& ctx, std::string_view domain,
                                     std::string_view oldKey, std::string_view newKey) override;
  Status DropChangeStorage(const Context& ctx, std::string_view domain,
                           std::string_view address) override;
  // Preparing, starting, watching and dropping a storage change are four separate overrides. A
  // storage that implements StartChangeStorage but not this one can begin the work, yet every
  // progress query still fails.
  Result<settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(const Context& ctx,
                                                                std::string_view domain,
                                                                std::string_view address) override;
  Result<types::ExportInfo> GetExportInfo(const Context& ctx, std::string_view domain,
                                          std::string_view address) override;
  Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(const Context& ctx,
                                                                std::string_view domain) override;
  Status PrepareChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                              std::string_view newAccessKey) override;
  // Without a Context or a return value, an override can neither use the caller's context nor
  // report a failure. The inherited version may be called on a storage that keeps no connections.
  void ResetStorageConns(std::string_view domain) override;
  // The flag dropOnError is what this call takes beyond the arguments of PrepareChangeStorage.
  // Both get the new access key, so the caller must pass it again here.
  Status StartChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                            std::string_view newAccessKey, bool dropOnError) override;
  Status StartExportMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                            std::string_view targetFolder) override;
  Status StartMailsPermDeletion(const Context& ctx, std::string_view domain,
                                const types::MailsPermDeletionInfo& info) override;
  // The permissions come before the isGroup flag here, while UpdateCalendarAccess has them the
  // other way round. An override copied from one to the other needs its parameters reordered, or
  // it will not match the base declaration.
  Status AddCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                           std::string_view grantee, std::string_view permissions,
                           bool isGroup) override;
  Status AddCalendarObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                               const types::CalendarObjectWithData& object) override;
  // The properties are passed one by one, whereas UpdateUserCalendar takes a whole Calendar. A new
  // property that must be set at creation therefore means a changed signature here and in Plugin.
  // The two week bounds are adjacent integers, from first and to second.
  Status AddUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                         std::string_view name, int64_t showFromWeeks, int64_t showToWeeks,
                         bool allowFreebusy, std::string_view color,
                         bool notifyAllWithAccess) override;
  Status DeleteAllSharedAccessForUserCalendars(const Context& ctx, std::string_view domain,
                                               std::string_view user) override;
  // This returns a list of strings and takes a page, while the address-book counterpart,
  // DeleteBookAccess, returns a bare Status and takes no page. Code shared by the two has to allow
  // for that.
  Result<std::vector<std::string>> DeleteCalendarAccess(const Context& ctx, std::string_view domain,
                                                        int64_t calendarId,
                                                        std::string_view grantee, bool isGroup,
                                                        const types::Pagination& page) override;
  Status DeleteCalendarObject(const Context& ctx, std::string_view domain, int64_t calendarId,
                              std::string_view objectUid) override;
  // This finds the object by its number alone, while DeleteCalendarObject needs the calendar and
  // the text UID. Both numbers are int64_t, so take care not to pass a calendar id here.
  Status DeleteCalendarObjectById(const Context& ctx, std::string_view domain,
                                  int64_t objectId) override;
  // The calendar id is optional, so "no id given" is distinct from an id of 0. An override must
  // test the optional before reading it, as dereferencing an empty one is undefined behaviour.
  Status DeleteUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                            std::optional<int64_t> calendarId,
                            const types::Pagination& page) override;
  Result<std::vector<types::CalendarAttendee>> GetAttendees(const Context& ctx,
                                                            std::string_view domain,
                                                            std::string_view objectUid) override;
  // Both ends of the period are required here, unlike in GetCalendarObjects, where either may be
  // absent. The groups are a view of the caller's strings and need to live only as long as the
  // call.
  Result<std::vector<types::CalendarObject>> GetBusyObjects(
      const Context& ctx, std::string_view domain, std::string_view attendee,
      std::span<const std::string> groups, const common::timeutil::Time& start,
      const common::timeutil::Time& end) override;
  Result<types::Calendar> GetCalendar(const Context& ctx, std::string_view domain,
                                      int64_t calendarId) override;
  Result<Page<types::CalendarAccess>> GetCalendarAccess(const Context& ctx, std::string_view domain,
                                                        int64_t calendarId, bool isGroup,
                                                        bool withOwner,
                                                        const types::Pagination& page) override;
  Result<types::CalendarObjectWithData> GetCalendarObjectData(const Context& ctx,
                                                              std::string_view domain,
                                                              int64_t calendarId,
                                                              std::string_view objectUid) override;
  // The calendar is passed as a whole object, not by its id, so the caller loads it first, for
  // instance with GetCalendar. Start and end are independent optionals: an override must handle
  // both, one or neither being set.
  Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context& ctx, std::string_view domain, const types::Calendar& calendar,
      const std::optional<common::timeutil::Time>& start,
      const std::optional<common::timeutil::Time>& end) override;
  // One UID may lead to several ids, hence the vector. A caller must not assume a single match,
  // and an override can report no match as an empty vector.
  Result<std::vector<int64_t>> GetCalsObjectsIds(const Context& ctx, std::string_view domain,
                                                 std::string_view objectUid) override;
  Result<Page<types::SharedCalendar>> GetSharedCalendars(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         std::span<const std::string> groups,
                                                         int64_t calendarId,
                                                         const types::Pagination& page) override;
  // Here a calendar that is not found can be reported as a successful empty optional. GetCalendar
  // has no such layer, so it must use an error for that case.
  Result<std::optional<types::Calendar>> GetUserCalendar(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         int64_t calendarId) override;
  Result<Page<types::Calendar>> GetUserCalendars(const Context& ctx, std::string_view domain,
                                                 std::string_view user,
                                                 const types::Pagination& page) override;
  Status UpdateAttendee(const Context& ctx, std::string_view domain, std::string_view objectUid,
                        const types::CalendarAttendee& attendee) override;
  // The order is grantee, isGroup, permissions. Arguments written in the order of
  // AddCalendarAccess do not compile, because a bool does not convert to a string view.
  Status UpdateCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                              std::string_view grantee, bool isGroup,
                              std::string_view permissions) override;
  Status UpdateCalendarCtag(const Context& ctx, std::string_view domain,
                            int64_t calendarId) override;
  Status UpdateCalendarObjectData(const Context& ctx, std::string_view domain,
                                  std::string_view user,
                                  const types::CalendarObjectWithData& object) override;
  Status UpdateUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                            const types::Calendar& calendar) override;
  // From here the address-book operations largely mirror the calendar ones, but they are separate
  // virtual methods. Overriding a calendar method does nothing for its book counterpart, which
  // keeps failing.
  Status AddBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                       std::string_view grantee, std::string_view permissions,
                       bool isGroup) override;
  Status AddBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                           const types::BookObjectWithData& object) override;
  Status AddUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                     std::string_view name) override;
  Status DeleteAllSharedAccessForUserBooks(const Context& ctx, std::string_view domain,
                                           std::string_view user) override;
  Status DeleteBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view grantee, bool isGroup) override;
  Status DeleteBookObject(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view objectUid) override;
  // As with DeleteUserCalendar, an empty optional is different from id 0 and must be tested before
  // use.
  Status DeleteUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                        std::optional<int64_t> bookId, const types::Pagination& page) override;
  Result<Page<types::BookAccess>> GetBookAccess(const Context& ctx, std::string_view domain,
                                                int64_t bookId, bool isGroup,
                                                const types::Pagination& page) override;
  Result<types::BookObjectWithData> GetBookObjectData(const Context& ctx, std::string_view domain,
                                                      int64_t bookId,
                                                      std::string_view objectUid) override;
  // The whole Book is passed, as with GetCalendarObjects, but there is no time range to narrow the
  // result, and it is not paged.
  Result<std::vector<types::BookObject>> GetBookObjects(const Context& ctx, std::string_view domain,
                                                        const types::Book& book) override;
  Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx, std::string_view domain,
                                                 std::string_view user,
                                                 std::span<const std::string> groups,
                                                 int64_t bookId,
                                                 const types::Pagination& page) override;
  Result<std::optional<types::Book>> GetUserBook(const Context& ctx, std::string_view domain,
                                                 std::string_view user, int64_t bookId) override;
  Result<Page<types::Book>> GetUserBooks(const Context& ctx, std::string_view domain,
                                         std::string_view user,
                                         const types::Pagination& page) override;
  Status UpdateBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view grantee, bool isGroup,
                          std::string_view permissions) override;
  Status UpdateBookCtag(const Context& ctx, std::string_view domain, int64_t bookId) override;
  Status UpdateBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                              const types::BookObjectWithData& object) override;
  Status UpdateUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                        const types::Book& book) override;
  // Four int64_t values in a row: event, resource, calendar object, calendar. The calendar object
  // comes before the calendar that holds it, so passing them the other way round compiles and
  // links the wrong records.
  Status AddEventsResourcesCalsObjectsId(const Context& ctx, std::string_view domain,
                                         int64_t eventId, int64_t resourceId,
                                         int64_t calendarObjectId, int64_t calendarId) override;
  // The event is const, so an override cannot write a generated id back into it, and the Status is
  // all the caller receives.
  Status CreateEvent(const Context& ctx, std::string_view domain,
                     const types::Event& event) override;
  Status CreateEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                          const types::EventExternalApprovalData& data) override;
  Status DeleteAllEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                             int64_t eventId) override;
  Status DeleteEvent(const Context& ctx, std::string_view domain, int64_t eventId) override;
  Result<types::Event> GetEvent(const Context& ctx, std::string_view domain,
                                int64_t eventId) override;
  // Each time bound is optional on its own. An override has to treat a missing bound as its own
  // case rather than read the optional unconditionally.
  Result<Page<types::Event>> GetEvents(const Context& ctx, std::string_view domain,
                                       std::string_view creator,
                                       const std::optional<common::timeutil::Time>& from,
                                       const std::optional<common::timeutil::Time>& to,
                                       const types::Pagination& page) override;
  // One approval record is found by event and address together. The token lookup below needs no
  // event id, and the lookup by event id returns a vector, since an event may have several
  // approvals.
  Result<types::EventExternalApprovalData> GetEventsExternalApprovalDataByEmail(
      const Context& ctx, std::string_view domain, int64_t eventId,
      std::string_view address) override;
  Result<std::vector<types::EventExternalApprovalData>> GetEventsExternalApprovalDataByEventId(
      const Context& ctx, std::string_view domain, int64_t eventId) override;
  Result<types::EventExternalApprovalData> GetEventsExternalApprovalDataByToken(
      const Context& ctx, std::string_view domain, std::string_view token) override;
  Result<EventCalsObjectsIds> GetEventsResourcesCalsObjectsIds(const Context& ctx,
                                                               std::string_view domain,
                                                               int64_t eventId) override;
  Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
      const Context& ctx, std::string_view domain) override;
  Status UpdateEvent(const Context& ctx, std::string_view domain,
                     const types::Event& event) override;
  Status UpdateEventsExternalApproval(const Context& ctx, std::string_view domain,
                                      const types::EventExternalApprovalData& data) override;
  Status CreateResourcesCategory(const Context& ctx, std::string_view domain,
                                 const types::Category& category) override;
  Status CreateResourcesOffice(const Context& ctx, std::string_view domain,
                               const types::Office& office) override;
  Status CreateResourcesResource(const Context& ctx, std::string_view domain,
                                 const types::Resource& resource) override;
  Status DeleteResourcesCategory(const Context& ctx, std::string_view domain,
                                 int64_t categoryId) override;
  Status DeleteResourcesOffice(const Context& ctx, std::string_view domain,
                               int64_t officeId) override;
  Status DeleteResourcesResource(const Context& ctx, std::string_view domain,
                                 int64_t resourceId) override;
  Result<Page<types::Category>> GetResourcesCategories(const Context& ctx, std::string_view domain,
                                                       const types::Pagination& page) override;
  Result<types::Office> GetResourcesOffice(const Context& ctx, std::string_view domain,
                                           int64_t officeId) override;
  Result<Page<types::Office>> GetResourcesOffices(const Context& ctx, std::string_view domain,
                                                  const types::Pagination& page) override;
  // The category and office filters are optionals, while the id filter is a span with no separate
  // "not given" state. An override must decide what an empty span means; read literally as a list
  // of permitted ids, it would match nothing.
  Result<Page<types::Resource>> GetResourcesResources(const Context& ctx, std::string_view domain,
                                                      std::optional<int64_t> categoryId,
                                                      std::optional<int64_t> officeId,
                                                      std::span<const int64_t> resourceIds,
                                                      const types::Pagination& page) override;
  Status UpdateResourcesCategory(const Context& ctx, std::string_view domain,
                                 const types::Category& category) override;
  Status UpdateResourcesOffice(const Context& ctx, std::string_view domain,
                               const types::Office& office) override;
  Status UpdateResourcesResource(const Context& ctx, std::string_view domain,
                                 const types::Resource& resource) override;
  Result<types::ShareFreeTimeData> GetShareFreeTimeData(const Context& ctx, std::string_view domain,
                                                        std::string_view address) override;
  // The token replaces the address as the key, but the domain is still required, so the caller
  // must know the domain before it can resolve a token.
  Result<types::ShareFreeTimeData> GetShareFreeTimeDataByToken(const Context& ctx,
                                                               std::string_view domain,
                                                               std::string_view token) override;
  Status UpdateShareFreeTimeData(const Context& ctx, std::string_view domain,
                                 const types::ShareFreeTimeData& data) override;
};

}  // namespace vesk::plugins::mailstorage
