// The user-directory plug-in "jsonFileUserDB": any number of sources, each one JSON file of
// users, groups and redirects in a folder named by the source's settings.
#pragma once

#include <string_view>

#include "internal/plugins/userdb/plugin.hpp"
#include "internal/plugins/userdb/unimplemented.hpp"

namespace vesk::plugins::userdb::jsonfile {

inline constexpr std::string_view Name = "jsonFileUserDB";
inline constexpr int PType = base::PTypeUserDB;
inline constexpr std::string_view Desc = "JSON File User DB";
// The root of the plug-in's settings, "plugins|<kind>|<name>": the sources are listed under
// "<root>|SourceIDs" and each source's fields are "<root>|<source id>|Dir" and
// "<root>|<source id>|MasterUsersGroup".
inline constexpr std::string_view sdbPluginRoot = "plugins|1|jsonFileUserDB";

// The plug-in object holds nothing: settings live in the active settings store and every call
// loads the source's file afresh, so it serves any number of threads. Its settings record is a
// structs::JsonFileParams.
class jsonUserDB final : public Unimplemented {
 public:
  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  bool Init(const Context& ctx) override;  // prepares nothing; true
  Result<base::SettingsRecord> GetEmptySettings(const Context& ctx) override;
  // The listed source's record; "no settings for this source id" (traced) when unlisted.
  Result<base::SettingsRecord> GetSettings(const Context& ctx, std::string_view sourceId) override;
  // Lists the source when it is not listed yet, then writes Dir and MasterUsersGroup.
  Status SetSettings(const Context& ctx, std::string_view sourceId,
                     const base::SettingsRecord& settings) override;
  // Unlists the source and deletes its two keys; its file stays. "no such sourceID" (plain)
  // when it is not listed.
  Status DelSettings(const Context& ctx, std::string_view sourceId) override;
  // Whether a file can be created, written and removed in the source's folder.
  Status Check(const Context& ctx, std::string_view sourceId, std::string_view address) override;

  // --- Reads: each loads the source's file --------------------------------------------------
  Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId, std::string_view address,
                          std::string_view password, bool checkMaster) override;
  Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Result<std::string> NormalEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, std::string_view sourceId,
                                               std::string_view address) override;
  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view sourceId,
                                                 std::string_view address) override;
  Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view address, std::string_view group) override;
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                              std::string_view address) override;
  Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                    std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                     std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupMembers(const Context& ctx, std::string_view sourceId,
                                                   std::string_view group) override;
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view sourceId,
                                                               std::string_view address) override;
  Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) override;
  Result<AnyValue> GetUsersList(const Context& ctx, std::string_view sourceId) override;
  Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) override;
  Result<AnyValue> GetRedirectsList(const Context& ctx, std::string_view sourceId) override;
  // Always empty: a JSON source has no LDAP servers. Loads nothing.
  Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx,
                                                         std::string_view sourceId) override;
  // Moves every address of the old domain (any case) to "<local part>@<new domain>" and saves,
  // under the source's lock from load to save.
  Status RenameDomain(const Context& ctx, std::string_view sourceId, std::string_view oldDomain,
                      std::string_view newDomain) override;

  // --- Editing: each holds the source's lock from its load to the end of its save -----------
  // The value holds a types::User*, types::Group* or types::Redirect* ("wrong type" otherwise);
  // the record is changed in place: its alternate addresses (destinations) cleaned of spaces,
  // and, when it is created, its new 32-hex-digit identifier set and, for a user, the password
  // replaced by its digest. The first failing check's message is returned and nothing is saved.
  Status AddOrEditUser(const Context& ctx, std::string_view sourceId,
                       const AnyValue& user) override;
  Status AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                        const AnyValue& group) override;
  Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                           const AnyValue& redirect) override;
  // Deleting an identifier that names nothing succeeds and leaves the file untouched. A deleted
  // user or group leaves every group's member lists.
  Status DeleteUser(const Context& ctx, std::string_view sourceId, std::string_view uid) override;
  Status DeleteGroup(const Context& ctx, std::string_view sourceId, std::string_view gid) override;
  Status DeleteRedirect(const Context& ctx, std::string_view sourceId,
                        std::string_view rid) override;
  // Membership of the group with exactly that Gid ("Group not found" otherwise); the member ids
  // are not checked. Adding keeps each id once, in the order of first appearance.
  Status AddUserToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                        std::span<const std::string> memberUids) override;
  Status AddGroupToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                         std::span<const std::string> memberGids) override;
  Status RemoveUserFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                             std::span<const std::string> memberUids) override;
  Status RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                              std::span<const std::string> memberGids) override;
};

}  // namespace vesk::plugins::userdb::jsonfile
