// The user-directory plug-in "ldapUserDB": read-only directory sources, each an LDAP directory
// named by a source id and described by one LdapConnectionParams record in the settings store.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/plugins/userdb/ldap/cache/cache.hpp"
#include "internal/plugins/userdb/unimplemented.hpp"

namespace vesk::plugins::userdb::ldap {

inline constexpr std::string_view Name = "ldapUserDB";
inline constexpr int PType = base::PTypeUserDB;
inline constexpr std::string_view Desc = "LDAP User DB";
// The root of the plug-in's settings, "plugins|<kind>|<name>": the sources are listed under
// "<root>|SourceIDs", each source's record under "<root>|<source id>|<field>".
inline constexpr std::string_view sdbPluginRoot = "plugins|1|ldapUserDB";

// The settings record is a structs::LdapConnectionParams. Settings are read from the active
// settings store at every call; the object itself holds only its caches. Safe from any thread.
class ldapUserDB final : public Unimplemented {
 public:
  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Makes new, empty caches whose expiry loops run until `ctx` ends; true. A second Init
  // replaces them.
  bool Init(const Context& ctx) override;
  // CacheTTL 10, GALCacheTTL 1440, ConnectTLSMinVer "1.3", everything else empty.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // tools::GetSettings with the plug-in's root.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view sourceId) override;
  // Lists the source when it is not listed yet and writes the 42 keys, CacheTTL raised to 10 and
  // a GALCacheTTL below 1 written as 1440; any other record than an LdapConnectionParams is
  // refused with "wrong type" before anything is written.
  Status SetSettings(const Context& ctx, std::string_view sourceId,
                     const base::SettingsRecord& settings) override;
  // Unlists the source and deletes its 42 keys; "no such sourceID" (plain) when not listed.
  Status DelSettings(const Context& ctx, std::string_view sourceId) override;

  // No commands exist: always the traced error "not implemented".
  Result<std::any> Do(const Context& ctx, std::string_view command,
                      const std::map<std::string, std::any>& args);
  // The source's cache time: its "CacheTTL" seconds, at least 10; 10 when it cannot be read
  // (logged). Does not look at the list of sources.
  std::chrono::seconds getCacheTTL(const Context& ctx, std::string_view sourceId);
  // The global address list's cache time: its "GALCacheTTL" minutes (1440 when below 1) in
  // seconds; 86400 when it cannot be read (logged).
  std::chrono::seconds getGALCacheTTL(const Context& ctx, std::string_view sourceId);

  // The caches made by the last Init; null before.
  std::shared_ptr<cache::Holder> Caches() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<cache::Holder> cache_;  // `cache`
};

}  // namespace vesk::plugins::userdb::ldap
