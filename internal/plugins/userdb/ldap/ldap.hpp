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
#include "internal/plugins/userdb/plugin.hpp"
#include "lapsekeep/clock.hpp"

namespace vesk::plugins::userdb::ldap {

inline constexpr std::string_view Name = "ldapUserDB";
inline constexpr int PType = base::PTypeUserDB;
inline constexpr std::string_view Desc = "LDAP User DB";
// The root of the plug-in's settings, "plugins|<kind>|<name>": the sources are listed under
// "<root>|SourceIDs", each source's record under "<root>|<source id>|<field>".
inline constexpr std::string_view sdbPluginRoot = "plugins|1|ldapUserDB";

// The settings record is a structs::LdapConnectionParams. Settings are read from the active
// settings store at every call; the object itself holds only its caches. Read-only: the twelve
// write and list operations fail with "unimplemented". Safe from any thread.
//
// Lookups are answered from nine caches for the source's cache time (the global address list
// for its GAL cache time); a miss reads the settings, dials, binds and searches on a connection
// of its own that it closes. Keys hold the source id and the arguments exactly as passed. An
// error is never cached, and neither is an answer built while one of its searches failed: such
// an answer (an empty list, a quota of -1, "not authenticated") is returned but not stored.
// Every operation but the identity and settings ones fails with "ldapUserDB: Init has not run"
// before Init.
class ldapUserDB final : public Plugin {
 public:
  // The caches made by Init expire their entries by `clock` (tests pass a
  // clock they move by hand); the steady clock when null.
  explicit ldapUserDB(std::shared_ptr<const lapsekeep::Clock> clock = nullptr);

  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Sets libldap's process-wide time-out to 10 s and makes new, empty caches whose expiry loops
  // run until `ctx` ends; true. A second Init replaces them.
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

  // --- Authentication ------------------------------------------------------------------------
  // By bind (udb::CheckAuth). A cached answer serves a call without checkMaster, and a call
  // with it when the entry was made with it; otherwise the server is asked and the entry
  // replaced. A failed login is cached too. An empty password is not authenticated at once,
  // without a connection and without caching.
  Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId, std::string_view address,
                          std::string_view password, bool checkMaster) override;

  // --- Cached lookups ------------------------------------------------------------------------
  // The udb lookups of the same names ("invalid email", "no user with this email" are errors,
  // never cached).
  Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Result<std::string> NormalEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                              std::string_view address) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, std::string_view sourceId,
                                               std::string_view address) override;
  Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                    std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                     std::string_view sourceId) override;
  // The names of the user's groups as the directory stores them (udb::UserGroups).
  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view sourceId,
                                                 std::string_view address) override;
  // Whether `group`, exactly as passed, equals one of the user's group names lower-cased; the
  // user's groups come through the same cache as GetUserGroups.
  Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view address, std::string_view group) override;
  // Users, then groups, then aliases; cached under "<source id>|" for the GAL cache time, the
  // lifetime renewed by every hit.
  Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) override;
  // The first record of the address (none when there is none), cached as a list of one. An
  // empty address (the first record of the whole list) is always searched and never cached,
  // so it never reads or replaces the whole list's entry.
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view sourceId,
                                                               std::string_view address) override;

  // --- Uncached ------------------------------------------------------------------------------
  // The member addresses of the group named `group`, nested groups expanded.
  Result<std::vector<std::string>> GetGroupMembers(const Context& ctx, std::string_view sourceId,
                                                   std::string_view group) override;
  // No error when the source holds a user with `address`; otherwise the connection's error,
  // "invalid email" or "no user with this email", traced.
  Status Check(const Context& ctx, std::string_view sourceId, std::string_view address) override;
  // The source's ConnectURIs; the settings' reading error, traced.
  Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx,
                                                         std::string_view sourceId) override;
  // Nothing to rename in a read-only directory: no error.
  Status RenameDomain(const Context& ctx, std::string_view sourceId, std::string_view oldDomain,
                      std::string_view newDomain) override;
  // No value and no error.
  Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) override;

  // --- Refused: the traced "unimplemented", nothing changed ----------------------------------
  Status AddOrEditUser(const Context& ctx, std::string_view sourceId, const AnyValue& user) override;
  Status DeleteUser(const Context& ctx, std::string_view sourceId, std::string_view uid) override;
  Result<AnyValue> GetUsersList(const Context& ctx, std::string_view sourceId) override;
  Status AddOrEditGroup(const Context& ctx, std::string_view sourceId, const AnyValue& group) override;
  Status DeleteGroup(const Context& ctx, std::string_view sourceId, std::string_view gid) override;
  Status AddGroupToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                         std::span<const std::string> memberGids) override;
  Status RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                              std::span<const std::string> memberGids) override;
  Status AddUserToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                        std::span<const std::string> memberUids) override;
  Status RemoveUserFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                             std::span<const std::string> memberUids) override;
  Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                           const AnyValue& redirect) override;
  Status DeleteRedirect(const Context& ctx, std::string_view sourceId, std::string_view rid) override;
  Result<AnyValue> GetRedirectsList(const Context& ctx, std::string_view sourceId) override;

  // No commands exist: always the traced error "not implemented".
  Result<std::any> Do(const Context& ctx, std::string_view command,
                      const std::map<std::string, std::any>& args);
  // The source's cache time: its "CacheTTL" seconds, at least 10; 10 when it cannot be read
  // (logged). Does not look at the list of sources.
  std::chrono::seconds getCacheTTL(const Context& ctx, std::string_view sourceId);
  // The global address list's cache time: its "GALCacheTTL" minutes (1440 when below 1) in
  // seconds; 86400 when it cannot be read (logged).
  std::chrono::seconds getGALCacheTTL(const Context& ctx, std::string_view sourceId);

  // Cache keys: "<source id>|<part>" or "<source id>|<part>|<part>", parts as passed. The
  // password never enters a key: its third part is the lower-case hexadecimal HMAC-SHA-256 of
  // the password under 32 random bytes drawn once per process (a plain digest would keep an
  // offline-guessable copy of every recent password).
  static std::string authCacheKey(std::string_view sourceId, std::string_view user,
                                  std::string_view password);
  static std::string ubeCacheKey(std::string_view sourceId, std::string_view address);
  static std::string eaCacheKey(std::string_view sourceId, std::string_view alias);
  static std::string neCacheKey(std::string_view sourceId, std::string_view address);
  static std::string uqCacheKey(std::string_view sourceId, std::string_view address);
  // `list` is "name_list" or "email_list".
  static std::string groupListCacheKey(std::string_view sourceId, std::string_view list);
  // The whole list under an empty address.
  static std::string galCacheKey(std::string_view sourceId, std::string_view address);

  // The caches made by the last Init; null before.
  std::shared_ptr<cache::Holder> Caches() const;

 private:
  // The caches, or the error of a call made before Init.
  Result<std::shared_ptr<cache::Holder>> holder() const;

  const std::shared_ptr<const lapsekeep::Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<cache::Holder> cache_;  // `cache`
};

// The UserGroupsCache key "<source id>|<address>".
std::string ugCacheKey(std::string_view sourceId, std::string_view address);

}  // namespace vesk::plugins::userdb::ldap
