// The user-directory plug-in "pgsqlUserDB": users, nested groups and redirects in a PostgreSQL
// database, one database per configured source.
#pragma once

#include <string_view>

#include "internal/plugins/userdb/plugin.hpp"

namespace vesk::plugins::userdb::pgsql {

inline constexpr std::string_view Name = "pgsqlUserDB";
inline constexpr int PType = base::PTypeUserDB;
inline constexpr std::string_view Desc = "PostgreSQL User DB";
// The root of the plug-in's settings, "plugins|<kind>|<name>": the sources are listed under
// "<root>|SourceIDs", each source's record under "<root>|<source id>|<field>".
inline constexpr std::string_view sdbPluginRoot = "plugins|1|pgsqlUserDB";

// The settings record is a userdb::ConnParams. The plug-in keeps no copy of it: every call reads
// the active settings store. Safe to call from any thread.
class pgsqlUserDB final : public Plugin {
 public:
  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Opens no database; true.
  bool Init(const Context& ctx) override;
  // Host "localhost", Port 5432, Db "vesk_userdb", User "postgres", MaxConn 5, the rest empty.
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // tools::GetSettings with the plug-in's root.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view sourceId) override;
  // tools::SetSettings of a ConnParams; any other record is refused with "wrong type".
  Status SetSettings(const Context& ctx, std::string_view sourceId,
                     const base::SettingsRecord& settings) override;
  // tools::DelSettings; the source's database and open connections are not touched.
  Status DelSettings(const Context& ctx, std::string_view sourceId) override;

  // --- Not implemented yet ("not implemented", traced) --------------------------------------
  Status AddGroupToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                         std::span<const std::string> memberGids) override;
  Status AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                        const AnyValue& group) override;
  Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                           const AnyValue& redirect) override;
  Status AddOrEditUser(const Context& ctx, std::string_view sourceId,
                       const AnyValue& user) override;
  Status AddUserToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                        std::span<const std::string> memberUids) override;
  Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId, std::string_view address,
                          std::string_view password, bool checkMaster) override;
  Status Check(const Context& ctx, std::string_view sourceId, std::string_view address) override;
  Status DeleteGroup(const Context& ctx, std::string_view sourceId, std::string_view gid) override;
  Status DeleteRedirect(const Context& ctx, std::string_view sourceId,
                        std::string_view rid) override;
  Status DeleteUser(const Context& ctx, std::string_view sourceId, std::string_view uid) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, std::string_view sourceId,
                                               std::string_view address) override;
  Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) override;
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view sourceId,
                                                               std::string_view address) override;
  Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                     std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupMembers(const Context& ctx, std::string_view sourceId,
                                                   std::string_view group) override;
  Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                    std::string_view sourceId) override;
  Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) override;
  Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx,
                                                         std::string_view sourceId) override;
  Result<AnyValue> GetRedirectsList(const Context& ctx, std::string_view sourceId) override;
  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view sourceId,
                                                 std::string_view address) override;
  Result<AnyValue> GetUsersList(const Context& ctx, std::string_view sourceId) override;
  Result<std::string> NormalEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Status RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                              std::span<const std::string> memberGids) override;
  Status RemoveUserFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                             std::span<const std::string> memberUids) override;
  Status RenameDomain(const Context& ctx, std::string_view sourceId, std::string_view oldDomain,
                      std::string_view newDomain) override;
  Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view address, std::string_view group) override;
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                              std::string_view address) override;
};

}  // namespace vesk::plugins::userdb::pgsql
