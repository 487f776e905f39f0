// The mail-storage interface (plug-in kind 2): the mailboxes of the mail domains bound to a
// storage and everything kept per domain besides mail (delegated access, shared folders, IP
// access pools, daily counters, global rules, groupware, long jobs).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/settingsdb/records.hpp"
#include "internal/types/groupware.hpp"
#include "internal/types/imap_folder.hpp"
#include "internal/types/jobs.hpp"
#include "internal/types/queue.hpp"
#include "internal/types/rules.hpp"
#include "internal/types/storage.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage {

// A list of records and the number of all matches, not only those of the page.
template <typename T>
using Page = std::pair<std::vector<T>, int64_t>;

// What GetMboxCount answers.
struct MboxCount {
  uint64_t Active = 0;
  uint64_t Archived = 0;

  friend bool operator==(const MboxCount&, const MboxCount&) = default;
};

// What GetMboxInfo answers.
struct MboxInfo {
  int64_t MsgCount = 0;
  int64_t UsedBytes = 0;
  int64_t RecoveryBytes = 0;

  friend bool operator==(const MboxInfo&, const MboxInfo&) = default;
};

// What GetEventsResourcesCalsObjectsIds answers: the linked calendar objects and their calendars.
struct EventCalsObjectsIds {
  std::vector<int64_t> ObjectIds;
  std::vector<int64_t> CalendarIds;

  friend bool operator==(const EventCalsObjectsIds&, const EventCalsObjectsIds&) = default;
};

// Called by RenameDomain when the storage's own part is done; its result is RenameDomain's.
using RenameFinish = std::function<Status()>;

// One mail storage. Every operation with arguments takes the mail domain first, except
// CheckSettings (no domain), GetPrefix (an address only) and RenameDomain (the old domain first).
// A mailbox is named by its full address, except in GetInbox and GetDeletedMsgCount (local part).
// The settings record is a StorageParams or a MaildirParams. A storage may leave families
// unsupported: such an operation fails with an error; SupportsCalsFeatures and HaveSharedFolders
// tell beforehand.
class Plugin : public base::Plugin {
public:
  // --- Plug-in base and domain settings ----------------------------------------------------
  // Validates a settings record before it is stored.
  virtual Status CheckSettings(const Context& ctx, const base::SettingsRecord& settings) = 0;
  // (DelSettings: removes the domain's storage settings.)
  virtual Result<int64_t> GetDefaultQuota(const Context& ctx, std::string_view domain) = 0;
  // (GetDesc; GetEmptySettings: defaults for a new domain.)
  // The host of the domain's storage database.
  virtual Result<std::string> GetHost(const Context& ctx, std::string_view domain) = 0;
  // (GetName; GetPType: always 2.)
  // The name prefix under which the storage keeps the mailbox's data; empty where it has none.
  virtual std::string GetPrefix(std::string_view address) = 0;
  // The quota-warning threshold of the domain.
  virtual Result<int64_t> GetQuotaThreshold(const Context& ctx, std::string_view domain) = 0;
  // The name of the recovery folder of the domain's mailboxes.
  virtual Result<std::string> GetRecoveryName(const Context& ctx, std::string_view domain) = 0;
  // (GetSettings.)
  // The relay host of the domain; none when it has none.
  virtual Result<std::optional<types::SmartHost>> GetSmartHost(const Context& ctx,
                                                               std::string_view domain) = 0;
  // "INBOX" first, then the domain's default folders, as IMAP modified UTF-7 names.
  virtual Result<std::vector<std::string>> GetSystemFolders(const Context& ctx,
                                                            std::string_view domain) = 0;
  virtual Result<int64_t> GetTrashAdditionalQuota(const Context& ctx,
                                                  std::string_view domain) = 0;
  virtual bool HaveSharedFolders() = 0;
  // (Init.)
  // Whether deleted mail goes to the recovery folder.
  virtual Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view domain) = 0;
  // (SetSettings.)
  // Whether the domain's storage is marked as not ready.
  virtual bool StorageNotReady(const Context& ctx, std::string_view domain) = 0;
  // Whether calendars, address books, events and resources are offered.
  virtual bool SupportsCalsFeatures() = 0;

  // --- Mailboxes -------------------------------------------------------------------------
  // Empties the mailbox's recovery folder.
  virtual Status ClearRecovery(const Context& ctx, std::string_view domain,
                               std::string_view address) = 0;
  // Deletes a mailbox with its mail.
  virtual Status DeleteMailbox(const Context& ctx, std::string_view domain,
                               std::string_view address) = 0;
  // The number of messages marked deleted in a folder of the mailbox.
  virtual Result<uint64_t> GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                              std::string_view localPart,
                                              std::string_view folder) = 0;
  // Opens the mailbox's INBOX.
  virtual Result<std::unique_ptr<types::ImapFolder>> GetInbox(const Context& ctx,
                                                              std::string_view domain,
                                                              std::string_view localPart) = 0;
  // One page of the domain's mailboxes in address order; a non-empty access key keeps only the
  // mailboxes on that storage database, the page's search text only addresses that contain it.
  virtual Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, std::string_view domain,
                                                 std::string_view accessKey,
                                                 const types::Pagination& page) = 0;
  virtual Result<MboxCount> GetMboxCount(const Context& ctx, std::string_view domain) = 0;
  virtual Result<MboxInfo> GetMboxInfo(const Context& ctx, std::string_view domain,
                                       std::string_view address) = 0;
  // Whether the user's recovery folder is hidden.
  virtual Result<bool> GetRecoveryHide(const Context& ctx, std::string_view domain,
                                       std::string_view address) = 0;
  virtual Result<bool> IsMailboxArchived(const Context& ctx, std::string_view domain,
                                         std::string_view address) = 0;
  // Makes sure the mailbox's storage is ready before first use.
  virtual Status PrepareInbox(const Context& ctx, std::string_view domain,
                              std::string_view address) = 0;
  // Moves the old domain's mailboxes to the new domain, then calls `finish` and returns its
  // result.
  virtual Status RenameDomain(const Context& ctx, std::string_view oldDomain,
                              std::string_view newDomain, const RenameFinish& finish) = 0;
  virtual Status RenameMailbox(const Context& ctx, std::string_view domain,
                               std::string_view address, std::string_view newAddress) = 0;
  virtual Status SetMailboxArchived(const Context& ctx, std::string_view domain,
                                    std::string_view address, bool archived) = 0;
  virtual Status SetRecoveryHide(const Context& ctx, std::string_view domain,
                                 std::string_view address, bool hide) = 0;

  // --- Rules and daily counters ------------------------------------------------------------
  // The user's daily counts of messages sent to external and to internal recipients.
  virtual Result<int64_t> GetExternalDailySentMsgCount(const Context& ctx,
                                                       std::string_view domain,
                                                       std::string_view address) = 0;
  virtual Result<int64_t> GetInternalDailySentMsgCount(const Context& ctx,
                                                       std::string_view domain,
                                                       std::string_view address) = 0;
  // The domain's global rules for incoming and for outgoing mail.
  virtual Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(
      const Context& ctx, std::string_view domain) = 0;
  virtual Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, std::string_view domain) = 0;
  // Adds to the user's two daily counters.
  virtual Status IncDailySentMsgCount(const Context& ctx, std::string_view domain,
                                      std::string_view address, int64_t internalCount,
                                      int64_t externalCount) = 0;
  // Sets the daily counters of the domain's mailboxes back to zero.
  virtual Status ResetDailySentMsgCount(const Context& ctx, std::string_view domain) = 0;
  // Replace the domain's global rules for incoming and for outgoing mail.
  virtual Status SaveGlobalRules(const Context& ctx, std::string_view domain,
                                 std::span<const types::RuleStruct> rules) = 0;
  virtual Status SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                         std::span<const types::RuleStruct> rules) = 0;

  // --- Delegated mailbox access ------------------------------------------------------------
  // Grants a user or group a type of access to the mailbox.
  virtual Status AddMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                        std::string_view address, std::string_view accessTo,
                                        std::string_view accessType) = 0;
  // Whether any of the grantees (addresses or group names) has access to the mailbox.
  virtual Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                                std::string_view address,
                                                std::span<const std::string> grantees) = 0;
  // Withdraws access of the type from the grantee; with an empty grantee, from every grantee
  // that contains the search text, and from all grantees of the type when that is empty too.
  virtual Status DeleteMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                           std::string_view address, std::string_view accessTo,
                                           std::string_view accessType,
                                           std::string_view search) = 0;
  // One page of the grantees of the mailbox for the access type.
  virtual Result<Page<std::string>> MailboxSharedAccessList(const Context& ctx,
                                                            std::string_view domain,
                                                            std::string_view address,
                                                            std::string_view accessType,
                                                            const types::Pagination& page) = 0;

  // --- Shared folders ----------------------------------------------------------------------
  // Grants an address or a group access to a shared folder; failures are only logged.
  virtual void AddSharedFolderAccess(const Context& ctx, std::string_view domain,
                                     std::string_view folder, std::string_view creator,
                                     std::string_view address, std::string_view group) = 0;
  virtual Status CreateSharedFolder(const Context& ctx, std::string_view domain,
                                    std::string_view creator, std::string_view folder) = 0;
  virtual Status DeleteSharedFolder(const Context& ctx, std::string_view domain,
                                    std::string_view folder) = 0;
  // Withdraws an address's or a group's access; failures are only logged.
  virtual void DeleteSharedFolderAccess(const Context& ctx, std::string_view domain,
                                        std::string_view folder, std::string_view address,
                                        std::string_view group) = 0;
  // Withdraws every access to the folder; the value is always empty.
  virtual Result<std::any> DeleteSharedFolderAllAccesses(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view folder) = 0;
  // A shared folder with one page of its grantees: group grantees with `groups`, else address
  // grantees; `byCreator` restricts the folder to that creator.
  virtual Result<std::pair<types::SharedFolderMeta, int64_t>> GetSharedFolder(
      const Context& ctx, std::string_view domain, std::string_view creator,
      std::string_view folder, bool byCreator, bool groups, const types::Pagination& page) = 0;
  // One page of shared folders with their creators; with userAccess only those of the creator.
  virtual Result<Page<types::SharedFolderMeta>> GetSharedFolderNamesAndOwners(
      const Context& ctx, std::string_view domain, std::string_view creator, bool userAccess,
      const types::Pagination& page) = 0;
  // The creator of a shared folder.
  virtual Result<std::string> GetSharedFolderOwner(const Context& ctx, std::string_view domain,
                                                   std::string_view folderPath) = 0;
  // The name of the folder under which shared folders appear.
  virtual Result<std::string> GetSharedFolderRoot(const Context& ctx,
                                                  std::string_view domain) = 0;
  virtual bool SharedFolderExists(const Context& ctx, std::string_view domain,
                                  std::string_view folderPath) = 0;

  // --- IP access by group ------------------------------------------------------------------
  // Binds a group to IP pools.
  virtual Status AddCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                                     const types::CIDRAccessPolicy& policy) = 0;
  // Creates or updates a named pool of IP prefixes.
  virtual Status AddUpdateCIDRAccessPool(const Context& ctx, std::string_view domain,
                                         const types::CIDRAccessPool& pool) = 0;
  virtual Status DeleteCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                                        std::string_view group) = 0;
  virtual Status DeleteCIDRAccessPool(const Context& ctx, std::string_view domain,
                                      int64_t poolId) = 0;
  // Every group's permitted IP prefixes.
  virtual Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(
      const Context& ctx, std::string_view domain) = 0;
  virtual Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) = 0;
  virtual Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, std::string_view domain, const types::Pagination& page) = 0;
  // The groups that have a policy.
  virtual Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                             std::string_view domain) = 0;

  // --- Long jobs and storage databases -----------------------------------------------------
  // Gives a storage database of the domain a new access key.
  virtual Status ChangeMultiStorageAccessKey(const Context& ctx, std::string_view domain,
                                             std::string_view oldKey,
                                             std::string_view newKey) = 0;
  // Stops the mailbox's move: its progress record becomes inactive with an error text.
  virtual Status DropChangeStorage(const Context& ctx, std::string_view domain,
                                   std::string_view address) = 0;
  // Progress of the mailbox's move.
  virtual Result<settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(
      const Context& ctx, std::string_view domain, std::string_view address) = 0;
  // State of the mailbox's export.
  virtual Result<types::ExportInfo> GetExportInfo(const Context& ctx, std::string_view domain,
                                                  std::string_view address) = 0;
  // State of the domain's permanent-deletion job.
  virtual Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(
      const Context& ctx, std::string_view domain) = 0;
  // Prepares the target database of a mailbox move.
  virtual Status PrepareChangeStorage(const Context& ctx, std::string_view domain,
                                      std::string_view address,
                                      std::string_view newAccessKey) = 0;
  // Drops the storage's open connections of the domain, so that changed settings take effect.
  virtual void ResetStorageConns(std::string_view domain) = 0;
  // Starts moving a mailbox to the storage database of the new key, as a background job.
  virtual Status StartChangeStorage(const Context& ctx, std::string_view domain,
                                    std::string_view address, std::string_view newAccessKey,
                                    bool dropOnError) = 0;
  // Starts exporting a mailbox in Maildir layout, as a background job.
  virtual Status StartExportMailbox(const Context& ctx, std::string_view domain,
                                    std::string_view address,
                                    std::string_view targetFolder) = 0;
  // Starts the permanent deletion of the messages that match the record's condition.
  virtual Status StartMailsPermDeletion(const Context& ctx, std::string_view domain,
                                        const types::MailsPermDeletionInfo& info) = 0;

  // --- Calendars ---------------------------------------------------------------------------
  // Shares a calendar.
  virtual Status AddCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                                   std::string_view grantee, std::string_view permissions,
                                   bool isGroup) = 0;
  virtual Status AddCalendarObjectData(const Context& ctx, std::string_view domain,
                                       std::string_view user,
                                       const types::CalendarObjectWithData& object) = 0;
  // Creates a calendar of the user.
  virtual Status AddUserCalendar(const Context& ctx, std::string_view domain,
                                 std::string_view user, std::string_view name,
                                 int64_t showFromWeeks, int64_t showToWeeks, bool allowFreebusy,
                                 std::string_view color, bool notifyAllWithAccess) = 0;
  // Withdraws every share of the user's calendars.
  virtual Status DeleteAllSharedAccessForUserCalendars(const Context& ctx,
                                                       std::string_view domain,
                                                       std::string_view user) = 0;
  // Withdraws a calendar share; returns the grantees withdrawn.
  virtual Result<std::vector<std::string>> DeleteCalendarAccess(
      const Context& ctx, std::string_view domain, int64_t calendarId, std::string_view grantee,
      bool isGroup, const types::Pagination& page) = 0;
  virtual Status DeleteCalendarObject(const Context& ctx, std::string_view domain,
                                      int64_t calendarId, std::string_view objectUid) = 0;
  virtual Status DeleteCalendarObjectById(const Context& ctx, std::string_view domain,
                                          int64_t objectId) = 0;
  // Deletes one calendar of the user, or with no id the user's calendars on that page.
  virtual Status DeleteUserCalendar(const Context& ctx, std::string_view domain,
                                    std::string_view user, std::optional<int64_t> calendarId,
                                    const types::Pagination& page) = 0;
  virtual Result<std::vector<types::CalendarAttendee>> GetAttendees(
      const Context& ctx, std::string_view domain, std::string_view objectUid) = 0;
  // The objects that make the attendee busy in the period.
  virtual Result<std::vector<types::CalendarObject>> GetBusyObjects(
      const Context& ctx, std::string_view domain, std::string_view attendee,
      std::span<const std::string> groups, const common::timeutil::Time& start,
      const common::timeutil::Time& end) = 0;
  virtual Result<types::Calendar> GetCalendar(const Context& ctx, std::string_view domain,
                                              int64_t calendarId) = 0;
  virtual Result<Page<types::CalendarAccess>> GetCalendarAccess(
      const Context& ctx, std::string_view domain, int64_t calendarId, bool isGroup,
      bool withOwner, const types::Pagination& page) = 0;
  virtual Result<types::CalendarObjectWithData> GetCalendarObjectData(
      const Context& ctx, std::string_view domain, int64_t calendarId,
      std::string_view objectUid) = 0;
  // The calendar's objects in the period.
  virtual Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context& ctx, std::string_view domain, const types::Calendar& calendar,
      const std::optional<common::timeutil::Time>& start,
      const std::optional<common::timeutil::Time>& end) = 0;
  // The ids of the calendar objects that carry the uid.
  virtual Result<std::vector<int64_t>> GetCalsObjectsIds(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view objectUid) = 0;
  // The calendars shared with the user or the user's groups.
  virtual Result<Page<types::SharedCalendar>> GetSharedCalendars(
      const Context& ctx, std::string_view domain, std::string_view user,
      std::span<const std::string> groups, int64_t calendarId,
      const types::Pagination& page) = 0;
  // One calendar of the user; none when the user has no such calendar.
  virtual Result<std::optional<types::Calendar>> GetUserCalendar(const Context& ctx,
                                                                 std::string_view domain,
                                                                 std::string_view user,
                                                                 int64_t calendarId) = 0;
  virtual Result<Page<types::Calendar>> GetUserCalendars(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         const types::Pagination& page) = 0;
  // Updates an attendee's participation status.
  virtual Status UpdateAttendee(const Context& ctx, std::string_view domain,
                                std::string_view objectUid,
                                const types::CalendarAttendee& attendee) = 0;
  virtual Status UpdateCalendarAccess(const Context& ctx, std::string_view domain,
                                      int64_t calendarId, std::string_view grantee, bool isGroup,
                                      std::string_view permissions) = 0;
  // Marks the calendar as changed.
  virtual Status UpdateCalendarCtag(const Context& ctx, std::string_view domain,
                                    int64_t calendarId) = 0;
  virtual Status UpdateCalendarObjectData(const Context& ctx, std::string_view domain,
                                          std::string_view user,
                                          const types::CalendarObjectWithData& object) = 0;
  virtual Status UpdateUserCalendar(const Context& ctx, std::string_view domain,
                                    std::string_view user, const types::Calendar& calendar) = 0;

  // --- Address books -----------------------------------------------------------------------
  virtual Status AddBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                               std::string_view grantee, std::string_view permissions,
                               bool isGroup) = 0;
  virtual Status AddBookObjectData(const Context& ctx, std::string_view domain,
                                   std::string_view user,
                                   const types::BookObjectWithData& object) = 0;
  virtual Status AddUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                             std::string_view name) = 0;
  virtual Status DeleteAllSharedAccessForUserBooks(const Context& ctx, std::string_view domain,
                                                   std::string_view user) = 0;
  virtual Status DeleteBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                                  std::string_view grantee, bool isGroup) = 0;
  virtual Status DeleteBookObject(const Context& ctx, std::string_view domain, int64_t bookId,
                                  std::string_view objectUid) = 0;
  // Deletes one address book of the user, or with no id the user's books on that page.
  virtual Status DeleteUserBook(const Context& ctx, std::string_view domain,
                                std::string_view user, std::optional<int64_t> bookId,
                                const types::Pagination& page) = 0;
  virtual Result<Page<types::BookAccess>> GetBookAccess(const Context& ctx,
                                                        std::string_view domain, int64_t bookId,
                                                        bool isGroup,
                                                        const types::Pagination& page) = 0;
  virtual Result<types::BookObjectWithData> GetBookObjectData(const Context& ctx,
                                                              std::string_view domain,
                                                              int64_t bookId,
                                                              std::string_view objectUid) = 0;
  virtual Result<std::vector<types::BookObject>> GetBookObjects(const Context& ctx,
                                                                std::string_view domain,
                                                                const types::Book& book) = 0;
  // The address books shared with the user or the user's groups.
  virtual Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         std::span<const std::string> groups,
                                                         int64_t bookId,
                                                         const types::Pagination& page) = 0;
  // One address book of the user; none when the user has no such book.
  virtual Result<std::optional<types::Book>> GetUserBook(const Context& ctx,
                                                         std::string_view domain,
                                                         std::string_view user,
                                                         int64_t bookId) = 0;
  virtual Result<Page<types::Book>> GetUserBooks(const Context& ctx, std::string_view domain,
                                                 std::string_view user,
                                                 const types::Pagination& page) = 0;
  virtual Status UpdateBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                                  std::string_view grantee, bool isGroup,
                                  std::string_view permissions) = 0;
  // Marks the address book as changed.
  virtual Status UpdateBookCtag(const Context& ctx, std::string_view domain, int64_t bookId) = 0;
  virtual Status UpdateBookObjectData(const Context& ctx, std::string_view domain,
                                      std::string_view user,
                                      const types::BookObjectWithData& object) = 0;
  virtual Status UpdateUserBook(const Context& ctx, std::string_view domain,
                                std::string_view user, const types::Book& book) = 0;

  // --- Meeting events and external approval ------------------------------------------------
  // Links a calendar object made for an event and a resource.
  virtual Status AddEventsResourcesCalsObjectsId(const Context& ctx, std::string_view domain,
                                                 int64_t eventId, int64_t resourceId,
                                                 int64_t calendarObjectId,
                                                 int64_t calendarId) = 0;
  virtual Status CreateEvent(const Context& ctx, std::string_view domain,
                             const types::Event& event) = 0;
  // Records an external participant's approval request.
  virtual Status CreateEventsExternalApprovalData(
      const Context& ctx, std::string_view domain,
      const types::EventExternalApprovalData& data) = 0;
  virtual Status DeleteAllEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                                     int64_t eventId) = 0;
  virtual Status DeleteEvent(const Context& ctx, std::string_view domain, int64_t eventId) = 0;
  virtual Result<types::Event> GetEvent(const Context& ctx, std::string_view domain,
                                        int64_t eventId) = 0;
  // One page of the creator's events in the period.
  virtual Result<Page<types::Event>> GetEvents(const Context& ctx, std::string_view domain,
                                               std::string_view creator,
                                               const std::optional<common::timeutil::Time>& from,
                                               const std::optional<common::timeutil::Time>& to,
                                               const types::Pagination& page) = 0;
  virtual Result<types::EventExternalApprovalData> GetEventsExternalApprovalDataByEmail(
      const Context& ctx, std::string_view domain, int64_t eventId, std::string_view address) = 0;
  virtual Result<std::vector<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByEventId(const Context& ctx, std::string_view domain,
                                         int64_t eventId) = 0;
  // The approval that a token stands for.
  virtual Result<types::EventExternalApprovalData> GetEventsExternalApprovalDataByToken(
      const Context& ctx, std::string_view domain, std::string_view token) = 0;
  virtual Result<EventCalsObjectsIds> GetEventsResourcesCalsObjectsIds(const Context& ctx,
                                                                       std::string_view domain,
                                                                       int64_t eventId) = 0;
  // The events whose approval period is over or whose external participants have all
  // answered; each is reported once.
  virtual Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
      const Context& ctx, std::string_view domain) = 0;
  virtual Status UpdateEvent(const Context& ctx, std::string_view domain,
                             const types::Event& event) = 0;
  // Records an external participant's answer.
  virtual Status UpdateEventsExternalApproval(const Context& ctx, std::string_view domain,
                                              const types::EventExternalApprovalData& data) = 0;

  // --- Bookable resources ------------------------------------------------------------------
  virtual Status CreateResourcesCategory(const Context& ctx, std::string_view domain,
                                         const types::Category& category) = 0;
  virtual Status CreateResourcesOffice(const Context& ctx, std::string_view domain,
                                       const types::Office& office) = 0;
  virtual Status CreateResourcesResource(const Context& ctx, std::string_view domain,
                                         const types::Resource& resource) = 0;
  virtual Status DeleteResourcesCategory(const Context& ctx, std::string_view domain,
                                         int64_t categoryId) = 0;
  virtual Status DeleteResourcesOffice(const Context& ctx, std::string_view domain,
                                       int64_t officeId) = 0;
  virtual Status DeleteResourcesResource(const Context& ctx, std::string_view domain,
                                         int64_t resourceId) = 0;
  virtual Result<Page<types::Category>> GetResourcesCategories(const Context& ctx,
                                                               std::string_view domain,
                                                               const types::Pagination& page) = 0;
  virtual Result<types::Office> GetResourcesOffice(const Context& ctx, std::string_view domain,
                                                   int64_t officeId) = 0;
  virtual Result<Page<types::Office>> GetResourcesOffices(const Context& ctx,
                                                          std::string_view domain,
                                                          const types::Pagination& page) = 0;
  // One page of resources, optionally of one category, one office or the listed ids.
  virtual Result<Page<types::Resource>> GetResourcesResources(
      const Context& ctx, std::string_view domain, std::optional<int64_t> categoryId,
      std::optional<int64_t> officeId, std::span<const int64_t> resourceIds,
      const types::Pagination& page) = 0;
  virtual Status UpdateResourcesCategory(const Context& ctx, std::string_view domain,
                                         const types::Category& category) = 0;
  virtual Status UpdateResourcesOffice(const Context& ctx, std::string_view domain,
                                       const types::Office& office) = 0;
  virtual Status UpdateResourcesResource(const Context& ctx, std::string_view domain,
                                         const types::Resource& resource) = 0;

  // --- Free-time sharing -------------------------------------------------------------------
  // The user's free-time sharing settings.
  virtual Result<types::ShareFreeTimeData> GetShareFreeTimeData(const Context& ctx,
                                                                std::string_view domain,
                                                                std::string_view address) = 0;
  // The sharing settings that a token stands for.
  virtual Result<types::ShareFreeTimeData> GetShareFreeTimeDataByToken(
      const Context& ctx, std::string_view domain, std::string_view token) = 0;
  virtual Status UpdateShareFreeTimeData(const Context& ctx, std::string_view domain,
                                         const types::ShareFreeTimeData& data) = 0;
};

}  // namespace vesk::plugins::mailstorage
