// The PostgreSQL mail storage plug-in "pgStorage" (kind 2): its identity, its preparation by
// Init, the settings operations of a mail domain, the fixed answers, mailbox opening (the IMAP
// folder objects of package boxes), deletion, renaming and moves between storage databases,
// mail and administration operations, delegated access and shared folders, Maildir export and
// permanent deletion, calendars, address books, IP access by group, meeting events, bookable
// resources and free-time sharing.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/common/helpers/mails_deleter/mails_deleter.hpp"
#include "internal/common/helpers/jobtasks/jobtasks.hpp"
#include "internal/plugins/mailstorage/pgsql2/data_migrate/data_migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/plugin.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "pagekit/elements/elements.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

inline constexpr std::string_view Name = "pgStorage";
inline constexpr int PType = base::PTypeMailStorage;
inline constexpr std::string_view Desc = "PostgreSQL mail storage v2";
// The root of the plug-in's settings keys: "plugins|2|pgStorage".
inline const std::string sdbPluginRoot = fmt::format("plugins|{}|{}", PType, Name);

// A user-directory group's permitted IP prefixes, by group name.
using groupPrefixes = std::map<std::string, std::vector<std::string>>;

// One object per process, shared by every task. The settings record is a StorageParams held by
// value in the SettingsRecord; the settings operations read and write the active settings store
// and open no storage database.
class pgStorage final : public Plugin {
public:
  pgStorage();
  // Ends the running mailbox moves (their context ends), then the export and deletion jobs,
  // waiting for their tasks, before the pools they use.
  ~pgStorage() override;

  // --- Identity, preparation and domain settings --------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Makes the registry of storage pools and starts the expiry loops of the two caches, which end
  // with `ctx`. Reads no setting, opens no database, always true.
  bool Init(const Context& ctx) override;
  // A new StorageParams with the defaults, a new access key each time.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // The domain's StorageParams (see settings::GetParams, which may store a new access key).
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view domain) override;
  // Stores a StorageParams under the domain; any other record is refused and nothing is written.
  Status SetSettings(const Context& ctx, std::string_view domain,
                     const base::SettingsRecord& settings) override;
  // Removes the domain from the plug-in and deletes most of its keys (see settings::Del).
  Status DelSettings(const Context& ctx, std::string_view domain) override;
  // Refuses any record but a StorageParams; then whether its main storage server takes its
  // credentials (sql::CheckAccess). The further storages are not probed, nothing is stored.
  Status CheckSettings(const Context& ctx, const base::SettingsRecord& settings) override;
  // The domain's "StorageNotReady"; a failed read gives false. No list test.
  bool StorageNotReady(const Context& ctx, std::string_view domain) override;
  bool SupportsCalsFeatures() override { return true; }
  bool HaveSharedFolders() override { return true; }
  // The mailbox table prefix of the address (tools::GetPrefix: trimmed and lower-cased first).
  std::string GetPrefix(std::string_view address) override;

  // --- Mailboxes -----------------------------------------------------------------------------
  // Creates or brings up to date the tables of the mailbox of the trimmed, lower-cased address,
  // on the storage that holds it or, unregistered, the one the domain's distribution patterns
  // pick. Writes no registry row and creates no flag, folder, calendar or book.
  Status PrepareInbox(const Context& ctx, std::string_view domain, std::string_view address) override;

  // --- Calendars and calendar objects --------------------------------------------------------
  // Each operation works on the domain's main storage database. The operations that take only an
  // id (UpdateUserCalendar, UpdateUserBook, GetCalendar, DeleteUserCalendar and DeleteUserBook with
  // an id, UpdateCalendarAccess, DeleteCalendarAccess, UpdateBookAccess, DeleteBookAccess,
  // UpdateCalendarObjectData, DeleteCalendarObjectById, UpdateBookObjectData, UpdateAttendee and
  // the ctag updates) act on that id whoever `user` is: the caller checks the user's access first,
  // which lets users with granted write access reach another's calendar or book. Before Init each
  // fails with "pgStorage is not initialised".

  // A grant of an address (trimmed and lower-cased) or a group (as given); an existing grant of
  // that name on the calendar is left as it is.
  Status AddCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                           std::string_view grantee, std::string_view permissions,
                           bool isGroup) override;
  // The object is copied: the attendee states the reconciliation keeps are not handed back.
  Status AddCalendarObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                               const types::CalendarObjectWithData& object) override;
  // The calendar with the owner grant {user as given, owner, "all"}.
  Status AddUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                         std::string_view name, int64_t showFromWeeks, int64_t showToWeeks,
                         bool allowFreebusy, std::string_view color,
                         bool notifyAllWithAccess) override;
  Status DeleteAllSharedAccessForUserCalendars(const Context& ctx, std::string_view domain,
                                               std::string_view user) override;
  // With a grantee, that grant (as given); without, the non-owner grants of that kind on the page,
  // in list order up to the first failure. The grantees removed; the owner's grant is never listed.
  Result<std::vector<std::string>> DeleteCalendarAccess(const Context& ctx, std::string_view domain,
                                                        int64_t calendarId,
                                                        std::string_view grantee, bool isGroup,
                                                        const types::Pagination& page) override;
  // The object of that uid in the calendar; none there is success.
  Status DeleteCalendarObject(const Context& ctx, std::string_view domain, int64_t calendarId,
                              std::string_view objectUid) override;
  Status DeleteCalendarObjectById(const Context& ctx, std::string_view domain,
                                  int64_t objectId) override;
  // With an id, that calendar; without, the user's calendars on the page, in order, up to the first
  // failure.
  Status DeleteUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                            std::optional<int64_t> calendarId,
                            const types::Pagination& page) override;
  // Read in a read-committed transaction of their own.
  Result<std::vector<types::CalendarAttendee>> GetAttendees(const Context& ctx,
                                                            std::string_view domain,
                                                            std::string_view objectUid) override;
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
  // An empty record (Id 0) without error when the calendar has no object of that uid with data.
  Result<types::CalendarObjectWithData> GetCalendarObjectData(const Context& ctx,
                                                              std::string_view domain,
                                                              int64_t calendarId,
                                                              std::string_view objectUid) override;
  // Within the calendar's week window around the clock's now.
  Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context& ctx, std::string_view domain, const types::Calendar& calendar,
      const std::optional<common::timeutil::Time>& start,
      const std::optional<common::timeutil::Time>& end) override;
  Result<std::vector<int64_t>> GetCalsObjectsIds(const Context& ctx, std::string_view domain,
                                                 std::string_view objectUid) override;
  Result<Page<types::SharedCalendar>> GetSharedCalendars(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         std::span<const std::string> groups,
                                                         int64_t calendarId,
                                                         const types::Pagination& page) override;
  // None, without error, when the user does not own calendar `calendarId`.
  Result<std::optional<types::Calendar>> GetUserCalendar(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         int64_t calendarId) override;
  Result<Page<types::Calendar>> GetUserCalendars(const Context& ctx, std::string_view domain,
                                                 std::string_view user,
                                                 const types::Pagination& page) override;
  // Every object of the uid takes the clock's now as its change time.
  Status UpdateAttendee(const Context& ctx, std::string_view domain, std::string_view objectUid,
                        const types::CalendarAttendee& attendee) override;
  Status UpdateCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                              std::string_view grantee, bool isGroup,
                              std::string_view permissions) override;
  // Sets the change time to the clock's now.
  Status UpdateCalendarCtag(const Context& ctx, std::string_view domain,
                            int64_t calendarId) override;
  Status UpdateCalendarObjectData(const Context& ctx, std::string_view domain,
                                  std::string_view user,
                                  const types::CalendarObjectWithData& object) override;
  Status UpdateUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                            const types::Calendar& calendar) override;
  // As AddCalendarAccess.

  // --- Address books -------------------------------------------------------------------------
  Status AddBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                       std::string_view grantee, std::string_view permissions,
                       bool isGroup) override;
  Status AddBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                           const types::BookObjectWithData& object) override;
  // The book with the owner grant {user as given, owner, "all"}.
  Status AddUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                     std::string_view name) override;
  Status DeleteAllSharedAccessForUserBooks(const Context& ctx, std::string_view domain,
                                           std::string_view user) override;
  Status DeleteBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view grantee, bool isGroup) override;
  // The object of that uid in the book; none there is success.
  Status DeleteBookObject(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view objectUid) override;
  // As DeleteUserCalendar.
  Status DeleteUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                        std::optional<int64_t> bookId, const types::Pagination& page) override;
  Result<Page<types::BookAccess>> GetBookAccess(const Context& ctx, std::string_view domain,
                                                int64_t bookId, bool isGroup,
                                                const types::Pagination& page) override;
  // An empty record (Id 0) without error when the book has no object of that uid with data.
  Result<types::BookObjectWithData> GetBookObjectData(const Context& ctx, std::string_view domain,
                                                      int64_t bookId,
                                                      std::string_view objectUid) override;
  Result<std::vector<types::BookObject>> GetBookObjects(const Context& ctx, std::string_view domain,
                                                        const types::Book& book) override;
  Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx, std::string_view domain,
                                                 std::string_view user,
                                                 std::span<const std::string> groups,
                                                 int64_t bookId,
                                                 const types::Pagination& page) override;
  // None, without error, when the user does not own book `bookId`.
  Result<std::optional<types::Book>> GetUserBook(const Context& ctx, std::string_view domain,
                                                 std::string_view user, int64_t bookId) override;
  Result<Page<types::Book>> GetUserBooks(const Context& ctx, std::string_view domain,
                                         std::string_view user,
                                         const types::Pagination& page) override;
  Status UpdateBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                          std::string_view grantee, bool isGroup,
                          std::string_view permissions) override;
  // Sets the change time to the clock's now.
  Status UpdateBookCtag(const Context& ctx, std::string_view domain, int64_t bookId) override;
  Status UpdateBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                              const types::BookObjectWithData& object) override;
  Status UpdateUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                        const types::Book& book) override;

  // --- IP access, meeting events, bookable resources and free-time sharing ------------------
  // Each works on the domain's main storage database; a statement by id or token acts only on
  // the domain's rows (another domain's id is unknown). Before Init each fails with "pgStorage is
  // not initialised".

  // A cidrIpCache_ on `cidrCacheClock` (tests); the default object uses the steady clock.
  explicit pgStorage(std::shared_ptr<const lapsekeep::Clock> cidrCacheClock);

  // Each successful pool or policy change drops the domain's kept IP access map.
  Status AddCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                             const types::CIDRAccessPolicy& policy) override;
  // Adds (ID 0; a pool of that name takes the new list) or updates (by ID) a pool.
  Status AddUpdateCIDRAccessPool(const Context& ctx, std::string_view domain,
                                 const types::CIDRAccessPool& pool) override;
  Status DeleteCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                                std::string_view group) override;
  Status DeleteCIDRAccessPool(const Context& ctx, std::string_view domain, int64_t poolId) override;
  // Every group's prefixes (a bare address as /32 or /128), each text once; kept 30 seconds per
  // domain. The first text that is no address or prefix fails the call and nothing is kept.
  Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(
      const Context& ctx, std::string_view domain) override;
  Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) override;
  Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) override;
  Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                     std::string_view domain) override;

  // Events, resources and free time: the data layer's results and errors as they come. The
  // record-taking creates work on a copy, so the new Id and CalObjectUid are not handed back.
  Status AddEventsResourcesCalsObjectsId(const Context& ctx, std::string_view domain,
                                         int64_t eventId, int64_t resourceId,
                                         int64_t calendarObjectId, int64_t calendarId) override;
  Status CreateEvent(const Context& ctx, std::string_view domain,
                     const types::Event& event) override;
  Status CreateEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                          const types::EventExternalApprovalData& data) override;
  Status DeleteAllEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                             int64_t eventId) override;
  Status DeleteEvent(const Context& ctx, std::string_view domain, int64_t eventId) override;
  // An empty record (Id 0) without error when the domain has no such event.
  Result<types::Event> GetEvent(const Context& ctx, std::string_view domain,
                                int64_t eventId) override;
  Result<Page<types::Event>> GetEvents(const Context& ctx, std::string_view domain,
                                       std::string_view creator,
                                       const std::optional<common::timeutil::Time>& from,
                                       const std::optional<common::timeutil::Time>& to,
                                       const types::Pagination& page) override;
  // The approval lookups give an empty record (empty Token) without error when none matches.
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
  // An unknown office is the data layer's no-rows error.
  Result<types::Office> GetResourcesOffice(const Context& ctx, std::string_view domain,
                                           int64_t officeId) override;
  Result<Page<types::Office>> GetResourcesOffices(const Context& ctx, std::string_view domain,
                                                  const types::Pagination& page) override;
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
  // The free-time lookups give an empty record without error when none matches.
  Result<types::ShareFreeTimeData> GetShareFreeTimeData(const Context& ctx,
                                                        std::string_view domain,
                                                        std::string_view address) override;
  Result<types::ShareFreeTimeData> GetShareFreeTimeDataByToken(const Context& ctx,
                                                               std::string_view domain,
                                                               std::string_view token) override;
  Status UpdateShareFreeTimeData(const Context& ctx, std::string_view domain,
                                 const types::ShareFreeTimeData& data) override;

  // --- Domain settings, mailboxes, recovery, sent counters and global rules -----------------
  // The domain settings are read from the active settings store and open no database. The others
  // work on the mailbox's storage (its prefix: tools::GetPrefix of the address) or, for lists,
  // counts and global rules, on the domain's main storage database; before Init they fail with
  // "pgStorage is not initialised".

  // "DefaultUserQuota" / "TrashAdditionalQuota" of a listed domain; "unknown domain" otherwise,
  // even when the setting is stored.
  Result<int64_t> GetDefaultQuota(const Context& ctx, std::string_view domain) override;
  Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, std::string_view domain) override;
  // "QuotaNotifyThreshold", 90 when 0 or unset; the domain list is not consulted.
  Result<int64_t> GetQuotaThreshold(const Context& ctx, std::string_view domain) override;
  // None when the listed domain's relay host is empty; "unknown domain" when not listed.
  Result<std::optional<types::SmartHost>> GetSmartHost(const Context& ctx,
                                                       std::string_view domain) override;
  // The Host of the domain's record (settings::GetParams, which may store a new access key).
  Result<std::string> GetHost(const Context& ctx, std::string_view domain) override;
  Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view domain) override;
  // In modified UTF-7; an unset name is stored as "__RECOVERY__" first.
  Result<std::string> GetRecoveryName(const Context& ctx, std::string_view domain) override;
  // As stored (UTF-8), "Общие папки" when unset.
  Result<std::string> GetSharedFolderRoot(const Context& ctx, std::string_view domain) override;
  // "INBOX", then Archive, Drafts, Junk, the recovery folder, Sent and Trash, in modified UTF-7.
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx,
                                                    std::string_view domain) override;

  Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, std::string_view domain,
                                         std::string_view accessKey,
                                         const types::Pagination& page) override;
  Result<MboxCount> GetMboxCount(const Context& ctx, std::string_view domain) override;
  // Prepares the mailbox's tables first, so that older mailboxes answer too.
  Result<MboxInfo> GetMboxInfo(const Context& ctx, std::string_view domain,
                               std::string_view address) override;
  Result<uint64_t> GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                      std::string_view localPart, std::string_view folder) override;
  Result<bool> GetRecoveryHide(const Context& ctx, std::string_view domain,
                               std::string_view address) override;
  Status SetRecoveryHide(const Context& ctx, std::string_view domain, std::string_view address,
                         bool hide) override;
  // Empties the recovery folder of the mailbox of the lower-cased address. With a settings store
  // that keeps a task queue the messages are marked deleted and handed to "delete_messages"
  // tasks of module "mailstorage", at most 1000 ids each; the first queueing failure ends the
  // call, the tasks queued before it stay. Without a queue they are deleted at once.
  Status ClearRecovery(const Context& ctx, std::string_view domain,
                       std::string_view address) override;

  Status IncDailySentMsgCount(const Context& ctx, std::string_view domain, std::string_view address,
                              int64_t internalCount, int64_t externalCount) override;
  Result<int64_t> GetInternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  Result<int64_t> GetExternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  // Every registered mailbox of the domain in address order, up to the first failure (the ones
  // before it stay reset).
  Status ResetDailySentMsgCount(const Context& ctx, std::string_view domain) override;

  // The domain's rules in the order saved; a row that does not decode is skipped with a DEBUG
  // line. A read that fails part way is an error, never a shorter list.
  Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(const Context& ctx,
                                                              std::string_view domain) override;
  Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, std::string_view domain) override;
  // Replaces the domain's rules in one transaction; a rule that cannot be encoded fails the save
  // before any statement. Other domains' rules are left alone.
  Status SaveGlobalRules(const Context& ctx, std::string_view domain,
                         std::span<const types::RuleStruct> rules) override;
  Status SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                 std::span<const types::RuleStruct> rules) override;
  // --- Delegated mailbox access and shared-folder administration ------------------------------
  // The owner's mailbox is given by its address (tools::GetPrefix: trimmed and lower-cased); the
  // grantees, types and search texts are used as given and compare exactly. Before Init each
  // fails with "pgStorage is not initialised" (a DEBUG line and no effect where there is no error
  // result). Each shared-folder operation works on the domain's main storage database and checks
  // its arguments before any statement.

  // A grantee that already has a grant keeps it, whatever its type; the grant is made at the
  // clock's now.
  Status AddMailboxSharedAccess(const Context& ctx, std::string_view domain, std::string_view address,
                                std::string_view accessTo, std::string_view accessType) override;
  // An empty list answers false without a statement.
  Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view domain, std::string_view address,
                                        std::span<const std::string> grantees) override;
  // Search texts match anywhere, letter case aside, their "%" and "_" as typed.
  Status DeleteMailboxSharedAccess(const Context& ctx, std::string_view domain, std::string_view address,
                                   std::string_view accessTo, std::string_view accessType,
                                   std::string_view search) override;
  // Newest first; paged only for a positive page number.
  Result<Page<std::string>> MailboxSharedAccessList(const Context& ctx, std::string_view domain,
                                                    std::string_view address, std::string_view accessType,
                                                    const types::Pagination& page) override;

  // Needs the folder and a group or an address; every failure is only a DEBUG line.
  void AddSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                             std::string_view creator, std::string_view address, std::string_view group) override;
  // Needs the creator and the folder.
  Status CreateSharedFolder(const Context& ctx, std::string_view domain, std::string_view creator,
                            std::string_view folder) override;
  Status DeleteSharedFolder(const Context& ctx, std::string_view domain, std::string_view folder) override;
  // As AddSharedFolderAccess.
  void DeleteSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                                std::string_view address, std::string_view group) override;
  // Keeps the folder's owner row; the value is always empty.
  Result<std::any> DeleteSharedFolderAllAccesses(const Context& ctx, std::string_view domain,
                                                 std::string_view folder) override;
  // A folder that is not there is an error: for a creator ("byCreator") the no-access one, else
  // the not-exists one.
  Result<std::pair<types::SharedFolderMeta, int64_t>> GetSharedFolder(const Context& ctx, std::string_view domain,
                                                                      std::string_view creator,
                                                                      std::string_view folder, bool byCreator,
                                                                      bool groups,
                                                                      const types::Pagination& page) override;
  // The page sorted by the UTF-8 name, in byte order.
  Result<Page<types::SharedFolderMeta>> GetSharedFolderNamesAndOwners(const Context& ctx, std::string_view domain,
                                                                      std::string_view creator, bool userAccess,
                                                                      const types::Pagination& page) override;
  // "" when the domain has no such folder.
  Result<std::string> GetSharedFolderOwner(const Context& ctx, std::string_view domain,
                                           std::string_view folderPath) override;
  // A failure is a DEBUG line and answers false.
  bool SharedFolderExists(const Context& ctx, std::string_view domain, std::string_view folderPath) override;

  // --- Maildir export and permanent deletion ----------------------------------------------
  // Starts the export of the mailbox of `address` (its prefix from the address as given) into
  // `targetFolder` through the export job, unless the address's export runs or its end was not
  // reported yet (then nothing changes). The estimate and the work run with Init's context; how
  // they end is reported by GetExportInfo. Writes T/.maildir (INBOX) and T/.maildir/.<name> per
  // folder (shared folders as empty directories); a folder whose name cannot be one directory
  // entry is left out and then fails the export, naming it.
  Status StartExportMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                            std::string_view targetFolder) override;
  // The export's report (maildirexport::Report); an ended export is reported once.
  Result<types::ExportInfo> GetExportInfo(const Context& ctx, std::string_view domain,
                                          std::string_view address) override;
  // Starts the domain's permanent-deletion job; the find and delete passes run with Init's context.
  Status StartMailsPermDeletion(const Context& ctx, std::string_view domain,
                                const types::MailsPermDeletionInfo& info) override;
  // The job's state; an ended one (100 percent or an error) is removed as it is reported.
  Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(const Context& ctx,
                                                                std::string_view domain) override;

  // What the export job takes from the machine (clock, free space of the target, host name;
  // tests), used by the next Init. Empty members take the machine's.
  void SetExportOptions(common::helpers::maildirexport::Options opts) { exportOptions_ = std::move(opts); }

private:
  common::helpers::maildirexport::Options exportOptions_;
  std::unique_ptr<common::helpers::maildirexport::Exporter> exporter_;  // made by Init
  std::unique_ptr<common::helpers::mails_deleter::Deleter> deleter_;    // made by Init

public:
  // --- Opening and deleting mailboxes --------------------------------------------------------
  // Every prefix here is tools::GetPrefix's, of the trimmed, lower-cased address; before Init each
  // fails with "pgStorage is not initialised".

  // The caches on their clocks (tests): the IP access cache on `cidrCacheClock`, the cache of
  // mailboxes whose defaults exist on `inboxCacheClock`; null: the steady clock.
  pgStorage(std::shared_ptr<const lapsekeep::Clock> cidrCacheClock,
            std::shared_ptr<const lapsekeep::Clock> inboxCacheClock);
  // The INBOX of the mailbox of the lower-cased "<local part>@<domain>". Unless the defaults cache
  // holds its prefix, first makes whatever the mailbox lacks (boxes::GetInbox) and, on success,
  // caches the prefix for an hour. A mailbox deleted since this process prepared or cached it (a
  // missing table or registry row) is forgotten and made anew, once. Every success asks the
  // migrator to bring the domain's data up to date in the background.
  Result<std::unique_ptr<types::ImapFolder>> GetInbox(const Context& ctx, std::string_view domain,
                                                      std::string_view localPart) override;
  // Deletes the mailbox's calendars, address books and free-time sharing, drops its tables and
  // removes its registry row and its entry of the defaults cache, in that order; rows are matched
  // by the trimmed, lower-cased address. The first failure ends it with the steps before it done;
  // an unregistered mailbox fails on the pool lookup (the client's no-rows error), unless its
  // storage is still remembered.
  Status DeleteMailbox(const Context& ctx, std::string_view domain, std::string_view address) override;
  // The registry row's archive flag; an unregistered mailbox reads false and setting its flag
  // changes nothing, without error.
  Status SetMailboxArchived(const Context& ctx, std::string_view domain, std::string_view address,
                            bool archived) override;
  Result<bool> IsMailboxArchived(const Context& ctx, std::string_view domain,
                                 std::string_view address) override;

  // --- Renames and storage change -----------------------------------------------------------
  // Prepares the old address's mailbox, then renames it (sql::RenameMailbox) with the prefixes of
  // both addresses as given.
  Status RenameMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                       std::string_view newAddress) override;
  // sql::RenameDomain with the caller's callback, as it comes.
  Status RenameDomain(const Context& ctx, std::string_view oldDomain, std::string_view newDomain,
                      const RenameFinish& finish) override;
  // First phase of a move: "can't change to the same conn" before any change when the target is
  // the storage that holds the mailbox; else empty tables on the target, the progress record at 0
  // and the address marked as being moved.
  Status PrepareChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                              std::string_view newAccessKey) override;
  // Second phase: the copy runs in a background task on `ctx` (the process root context),
  // reporting into the progress record; the mark is removed on success, or on failure when
  // `dropOnError`. A second start while the mailbox's move runs in this process is refused.
  Status StartChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                            std::string_view newAccessKey, bool dropOnError) override;
  // The progress record: a finished one once, a stale active one (30 minutes) as empty.
  Result<settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(const Context& ctx, std::string_view domain,
                                                                std::string_view address) override;
  // Writes the record inactive with "Stopped on demand"; a running move goes on.
  Status DropChangeStorage(const Context& ctx, std::string_view domain, std::string_view address) override;
  // Closes the domain's pools (after Init) and forgets every migrated prefix of the process.
  void ResetStorageConns(std::string_view domain) override;
  // Re-points the domain's mailboxes from one access key to another.
  Status ChangeMultiStorageAccessKey(const Context& ctx, std::string_view domain, std::string_view oldKey,
                                     std::string_view newKey) override;

private:
  // Ends the running mailbox moves and waits for them (the destructor, before the pools go).
  void endMoves();
  std::mutex changeMx_;  // guards changeTasks_
  // One task set per moved mailbox (by its record key), its context a child of the caller's.
  std::map<std::string, std::unique_ptr<common::helpers::jobtasks::TaskSet>, std::less<>> changeTasks_;

public:
  // The clock of change tags, of UpdateAttendee and of calendar week windows (tests).
  void SetClock(std::function<common::timeutil::Time()> now) { now_ = std::move(now); }

private:
  std::function<common::timeutil::Time()> now_ = [] { return common::timeutil::Time::Now(); };

public:

  // Outside the interface: always the traced "deprecated".
  Result<std::any> Do(const Context& ctx, std::string_view command,
                      const std::map<std::string, std::any>& args);
  // Outside the interface: the settings page's row with the button that submits the page's form
  // "form" with the action "mailstor_check". Never an error.
  Result<std::vector<pagekit::elements::ElPtr>> GetCheckSettingsBlock(const Context& ctx);

private:
  // The IP prefixes of a domain's groups, each entry set with its own lifetime.
  // Kept behind a shared pointer, so that a hit copies the map outside the entry's lock.
  lapsekeep::Cache<std::shared_ptr<const groupPrefixes>> cidrIpCache_;
  // Mailbox prefixes whose defaults are known to exist, for an hour.
  lapsekeep::Cache<bool> inboxDefaultsCache_;
  std::unique_ptr<pool::Pool> pools_;
  // The background data migrator, made by Init; after pools_, so that it ends (waiting for its
  // tasks) before the pools its tasks use.
  std::unique_ptr<data_migrate::Migrator> migrator_;
};

// A new, empty plug-in object, as the loader makes it.
std::shared_ptr<Plugin> New();

}  // namespace vesk::plugins::mailstorage::pgsql2
