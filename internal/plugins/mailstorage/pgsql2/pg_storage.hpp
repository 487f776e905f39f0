// The PostgreSQL mail storage plug-in "pgStorage" (kind 2): its identity, its preparation by
// Init, the settings operations of a mail domain and the fixed answers. The other operations of
// the mail-storage interface are not implemented yet and fail with the traced "not implemented".
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/unimplemented.hpp"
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
class pgStorage final : public Unimplemented {
public:
  pgStorage();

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

  // Outside the interface: always the traced "deprecated".
  Result<std::any> Do(const Context& ctx, std::string_view command,
                      const std::map<std::string, std::any>& args);
  // Outside the interface: the settings page's row with the button that submits the page's form
  // "form" with the action "mailstor_check". Never an error.
  Result<std::vector<pagekit::elements::ElPtr>> GetCheckSettingsBlock(const Context& ctx);

private:
  // The IP prefixes of a domain's groups, each entry set with its own lifetime.
  lapsekeep::Cache<groupPrefixes> cidrIpCache_;
  // Mailbox prefixes whose defaults are known to exist, for an hour.
  lapsekeep::Cache<bool> inboxDefaultsCache_;
  std::unique_ptr<pool::Pool> pools_;
};

// A new, empty plug-in object, as the loader makes it.
std::shared_ptr<Plugin> New();

}  // namespace vesk::plugins::mailstorage::pgsql2
