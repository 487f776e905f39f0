// The Maildir mail storage plug-in "maildirStorage" (kind 2): its identity, the settings
// operations of a mail domain, the writability check of a record and the per-domain readers.
// The other operations of the mail-storage interface are not implemented yet and fail with the
// traced "not implemented".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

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
  // Opens nothing; always true.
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
};

// A new, empty plug-in object, as the loader makes it.
std::shared_ptr<Plugin> New();

}  // namespace vesk::plugins::mailstorage::maildir
