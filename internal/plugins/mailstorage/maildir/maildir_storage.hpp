// The Maildir mail storage plug-in "maildirStorage" (kind 2): its identity, the settings
// operations of a mail domain, the writability check of a record and the per-domain readers.
// The operations this storage does not support answer as listed in unsupported.cpp; those not
// built yet fail with the traced "not implemented".
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/plugins/mailstorage/unimplemented.hpp"
#include "internal/plugins/mailstorage/records.hpp"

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
