// The Maildir mail storage plug-in "maildirStorage" (kind 2): its identity, the settings
// operations of a mail domain, the writability check of a record with the settings page's row
// that offers it, and the per-domain readers, with mailbox administration and export. Every
// operation of the mail-storage interface that it does not build is one it does not support, on
// purpose: it answers with the traced "not implemented" or with the fixed answer that
// unsupported.cpp lists.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/plugins/mailstorage/unimplemented.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "pagekit/elements/elements.hpp"

namespace vesk::plugins::mailstorage::maildir {

inline constexpr std::string_view Name = "maildirStorage";
inline constexpr int PType = base::PTypeMailStorage;
inline constexpr std::string_view Desc = "Maildir mail storage";
// The root of the plug-in's settings keys: "plugins|2|maildirStorage".
inline const std::string sdbPluginRoot = fmt::format("plugins|{}|{}", PType, Name);

// One object per process; it keeps no state and may be used by any number of tasks at once. The
// settings record is a MaildirParams held by value in the SettingsRecord; every operation reads
// what it needs from the active settings store and the file system.
class maildirStorage final : public Unimplemented {
public:
  // --- Identity, preparation and domain settings --------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Makes the export job, whose exports run with `ctx`; opens nothing. Always true.
  bool Init(const Context& ctx) override;
  // A new MaildirParams with the defaults.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // The domain's MaildirParams (see tools::GetSettings).
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view domain) override;
  // Stores a MaildirParams under the lower-cased domain, adding it to the domain list; the INBOX
  // format is stored whatever the record holds. Any other record is refused, nothing written.
  // No transaction: a failure leaves the keys written before it.
  Status SetSettings(const Context& ctx, std::string_view domain,
                     const base::SettingsRecord& settings) override;
  // The plain "no such mail domain" for a domain not listed, nothing changed; otherwise removes
  // the domain from the list and deletes its keys except "QuotaNotifyThreshold". Mail on disk
  // stays.
  Status DelSettings(const Context& ctx, std::string_view domain) override;
  // Proves that a MaildirParams' MailDirRoot is writable: creates the folder with its missing
  // parents (mode 0700), creates, chmods and removes "temp.file" in it. Fails with "<path> is a
  // directory" when that path is a directory, or with the first failing system call's error.
  Status CheckSettings(const Context& ctx, const base::SettingsRecord& settings) override;
  // Outside the interface: the settings page's row with the button "Проверить доступность",
  // which submits the page's form "form" with the action "mailstor_check". Never an error.
  Result<std::vector<pagekit::elements::ElPtr>> GetCheckSettingsBlock(const Context& ctx);

  // --- Per-domain readers -------------------------------------------------------------------
  // The traced "unknown domain" when the domain is not listed.
  Result<int64_t> GetDefaultQuota(const Context& ctx, std::string_view domain) override;
  Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, std::string_view domain) override;
  // The traced "unknown domain" when the domain is not listed.
  Result<std::optional<types::SmartHost>> GetSmartHost(const Context& ctx,
                                                       std::string_view domain) override;
  // No list test; a stored 0 reads as 90.
  Result<int64_t> GetQuotaThreshold(const Context& ctx, std::string_view domain) override;
  // No list test; a failed read gives false.
  bool StorageNotReady(const Context& ctx, std::string_view domain) override;
  // "INBOX", then the five special folders' names in IMAP modified UTF-7. No list test.
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx,
                                                    std::string_view domain) override;

  // --- Mailbox administration (admin.cpp) ---------------------------------------------------
  // A mailbox lives in the directory MailDirRoot/<domain>/<local part>, its INBOX where the
  // domain's INBOX format puts it (<mailbox>/.maildir). The domain, local parts and folder names
  // are checked to be single path entries before any file-system step: "invalid email: <address>"
  // in DeleteMailbox, the traced "invalid name <quoted>" everywhere else.
  //
  // The INBOX of a listed domain (the traced "unknown mail domain <domain>" otherwise), made with
  // the special folders when missing. The caller closes it.
  Result<std::unique_ptr<types::ImapFolder>> GetInbox(const Context& ctx, std::string_view domain,
                                                      std::string_view localPart) override;
  // The domain directory's mailbox directories as "<name>@<domain>" in byte order, those holding
  // the lower-cased search text (the addresses compared as they are), one page of them, and the
  // number that matched. A page number or size of 0 or less gives every match. The access key
  // is not used.
  Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, std::string_view domain,
                                         std::string_view accessKey,
                                         const types::Pagination& page) override;
  // Removes the directory named by the text before the first "@" with everything in it; a
  // missing one is no error.
  Status DeleteMailbox(const Context& ctx, std::string_view domain,
                       std::string_view address) override;
  // Renames the mailbox directory (local parts lower-cased and trimmed); the rename's system
  // error is returned plain.
  Status RenameMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                       std::string_view newAddress) override;
  // Renames the domain directory below the old domain's MailDirRoot, then returns finish's result
  // unchanged. No settings are touched.
  Status RenameDomain(const Context& ctx, std::string_view oldDomain, std::string_view newDomain,
                      const RenameFinish& finish) override;
  // The archive marker in the mailbox's INBOX directory; a mailbox without one is not archived.
  Status SetMailboxArchived(const Context& ctx, std::string_view domain,
                            std::string_view address, bool archived) override;
  Result<bool> IsMailboxArchived(const Context& ctx, std::string_view domain,
                                 std::string_view address) override;
  // The domain's mailbox directories, active and archived.
  Result<MboxCount> GetMboxCount(const Context& ctx, std::string_view domain) override;
  // Messages marked deleted in the folder (INBOX in any case), which is made when missing.
  Result<uint64_t> GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                      std::string_view localPart,
                                      std::string_view folder) override;

  // --- Daily sent-message counters (sent_counters.cpp) ----------------------------------------
  // Each opens the mailbox's INBOX as GetInbox does (without the domain-list test), making it
  // and the special folders when missing.
  Result<int64_t> GetInternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  Result<int64_t> GetExternalDailySentMsgCount(const Context& ctx, std::string_view domain,
                                               std::string_view address) override;
  Status IncDailySentMsgCount(const Context& ctx, std::string_view domain,
                              std::string_view address, int64_t internalCount,
                              int64_t externalCount) override;
  // Sets both counters of every mailbox directory of the domain to 0, in name order; the first
  // failure ends it, the mailboxes before it staying reset.
  Status ResetDailySentMsgCount(const Context& ctx, std::string_view domain) override;

  // --- Domain rule files (domain_rules.cpp) ---------------------------------------------------
  // "vesk_rules.json" (incoming) and "vesk_outgoing_rules.json" (outgoing) in the domain
  // directory, created holding "[]" (mode 0640, the directory 0750) when missing.
  Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(const Context& ctx,
                                                              std::string_view domain) override;
  Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, std::string_view domain) override;
  Status SaveGlobalRules(const Context& ctx, std::string_view domain,
                         std::span<const types::RuleStruct> rules) override;
  Status SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                 std::span<const types::RuleStruct> rules) override;

  // --- Operations this storage does not support (unsupported.cpp) ---------------------------
  // They read neither the settings store nor the file system.
  Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(const Context& ctx,
                                                                std::string_view domain) override;
  Status StartMailsPermDeletion(const Context& ctx, std::string_view domain,
                                const types::MailsPermDeletionInfo& info) override;
  Result<types::ShareFreeTimeData> GetShareFreeTimeData(const Context& ctx, std::string_view domain,
                                                        std::string_view address) override;
  Result<types::ShareFreeTimeData> GetShareFreeTimeDataByToken(const Context& ctx,
                                                               std::string_view domain,
                                                               std::string_view token) override;
  Status UpdateShareFreeTimeData(const Context& ctx, std::string_view domain,
                                 const types::ShareFreeTimeData& data) override;
  Status ClearRecovery(const Context& ctx, std::string_view domain,
                       std::string_view address) override;
  Status DropChangeStorage(const Context& ctx, std::string_view domain,
                           std::string_view address) override;
  Status PrepareInbox(const Context& ctx, std::string_view domain,
                      std::string_view address) override;
  Status DeleteAllSharedAccessForUserBooks(const Context& ctx, std::string_view domain,
                                           std::string_view user) override;
  Status DeleteAllSharedAccessForUserCalendars(const Context& ctx, std::string_view domain,
                                               std::string_view user) override;
  void AddSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                             std::string_view creator, std::string_view address,
                             std::string_view group) override;
  void DeleteSharedFolderAccess(const Context& ctx, std::string_view domain,
                                std::string_view folder, std::string_view address,
                                std::string_view group) override;
  void ResetStorageConns(std::string_view domain) override;
  bool HaveSharedFolders() override;
  bool SharedFolderExists(const Context& ctx, std::string_view domain,
                          std::string_view folderPath) override;
  bool SupportsCalsFeatures() override;
  Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view domain) override;
  Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                        std::string_view address,
                                        std::span<const std::string> grantees) override;
  Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
      const Context& ctx, std::string_view domain) override;
  std::string GetPrefix(std::string_view address) override;
  Result<MboxInfo> GetMboxInfo(const Context& ctx, std::string_view domain,
                               std::string_view address) override;

  // Operations of this object outside the mail-storage interface.
  // The traced "deprecated": generic commands are no longer served.
  Result<std::any> Do(const Context& ctx, std::string_view command,
                      const std::map<std::string, std::any>& args);
  bool IsSharedFolderOwner(const Context& ctx, std::string_view domain, std::string_view folder,
                           std::string_view address);
  // The traced "not implemented".
  Status DeleteBooking(const Context& ctx, std::string_view domain, int64_t bookingId);
  Status DeleteMessages(const Context& ctx, std::string_view domain, std::string_view address,
                        std::string_view folder, std::span<const uint32_t> uids);
  Status DeleteResource(const Context& ctx, std::string_view domain, int64_t resourceId);
  Result<std::vector<int64_t>> GetEventCalsObjectsIds(const Context& ctx, std::string_view domain,
                                                      int64_t eventId);
  Status ResetEventApprovalCreatedAt(const Context& ctx, std::string_view domain, int64_t eventId);

  // --- Mailbox export (export.cpp) ----------------------------------------------------------
  // Starts exporting the mailbox of `address` (local part and domain each one path entry, else
  // the traced "unknown email format: <address>") from below the domain's MailDirRoot into
  // `targetFolder`, in the background; nothing starts while an export of the address is
  // recorded. How the export ends is reported by GetExportInfo, not here.
  Status StartExportMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                            std::string_view targetFolder) override;
  // The export's report; an ended export is reported once, then its state is cleared. The domain
  // is not used; an address without "@" fails with "unknown email format: <address>".
  Result<types::ExportInfo> GetExportInfo(const Context& ctx, std::string_view domain,
                                          std::string_view address) override;

private:
  std::unique_ptr<common::helpers::maildirexport::Exporter> exporter;  // made by Init
};

// A new, empty plug-in object, as the loader makes it.
std::shared_ptr<Plugin> New();

}  // namespace vesk::plugins::mailstorage::maildir
