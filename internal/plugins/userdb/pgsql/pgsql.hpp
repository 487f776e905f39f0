// The user-directory plug-in "pgsqlUserDB": users, nested groups and redirects in a PostgreSQL
// database, one database per configured source.
#pragma once

#include <memory>
#include <string_view>

#include "internal/plugins/userdb/pgsql/pool/pool.hpp"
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
//
// Every directory operation takes the source's pool from the pool table first (which may
// connect, migrate or reconnect the source) and fails with that error, traced. Nothing is
// cached: every call reads the database. Failures come back traced, without partial results.
class pgsqlUserDB final : public Plugin {
 public:
  // --- Identity and settings ---------------------------------------------------------------
  Result<std::string> GetName(const Context& ctx) override;
  Result<int> GetPType(const Context& ctx) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  // Makes the empty table of source pools; opens no database; true.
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

  // --- Lookups --------------------------------------------------------------------------------
  // Whether `password` is the password of the user whose main address `address` is, exactly as
  // passed (callers lower-case it); alternates, groups and redirects never log in, and neither
  // does an empty password, which is refused before any statement. With checkMaster the source's
  // record is read anew: an empty MasterUsersGroup answers IsMaster false, a group name that no
  // group has fails with pgdb::ErrNoRows.
  Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId, std::string_view address,
                          std::string_view password, bool checkMaster) override;
  // The trimmed, lower-cased address when it is the main address of a user, group or redirect;
  // otherwise the traced error "no user with this email". An alternate is not turned into its
  // main address.
  Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  // As UserByEmail, but "" without an error for an address that is no main address.
  Result<std::string> NormalEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  // The quota of the user whose main address is exactly `address`; -1 when there is none.
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                              std::string_view address) override;
  // funcs::ExpandAlias.
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, std::string_view sourceId,
                                               std::string_view address) override;
  // The expansion of the main address of the group named exactly `group`; a name that no group
  // has fails with pgdb::ErrNoRows.
  Result<std::vector<std::string>> GetGroupMembers(const Context& ctx, std::string_view sourceId,
                                                   std::string_view group) override;
  // funcs::UserGroups.
  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view sourceId,
                                                 std::string_view address) override;
  // sql::IsMemberOfGroup with both texts as passed.
  Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view address, std::string_view group) override;
  // Every group's name (main address), sorted.
  Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                    std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                     std::string_view sourceId) override;
  // Always empty: this directory has no LDAP servers. Touches nothing.
  Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx,
                                                         std::string_view sourceId) override;

  // --- Global address list, domain rename, check ------------------------------------------
  // The entry of the trimmed, lower-cased address: a user's main address (with its alternates),
  // else a group's main address (the group's name as display name), else a redirect's address
  // (its name); otherwise the traced error "no user with this email". Never empty on success.
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view sourceId,
                                                               std::string_view address) override;
  // Every group, then every user, then every redirect, without alternates.
  Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) override;
  // sql::RenameDomain with both domains trimmed and lower-cased; ErrNewDomainAlreadyExists
  // traced when any address already has the new domain.
  Status RenameDomain(const Context& ctx, std::string_view sourceId, std::string_view oldDomain,
                      std::string_view newDomain) override;
  // Connects the source (migrating it) and creates and drops the table "foo" in one transaction.
  // Once connected, the source is removed from the pool table on every way out, so the next call
  // connects anew with the settings stored then. `address` is not used.
  Status Check(const Context& ctx, std::string_view sourceId, std::string_view address) override;

  // --- Administration -------------------------------------------------------------------------
  // The record crosses as an AnyValue holding a types::User* (Group*, Redirect*) and is changed
  // in place: the caller sees the normalised name and addresses even when a later test fails,
  // and a user that reached the write carries its password digest. Alternates and destinations
  // lose every U+0020, are lower-cased, and empty and repeated entries are dropped; alternates
  // are then sorted, destinations keep their order. Tests, in this order: the type ("wrong
  // type: %T" naming the held type, also for a null pointer), the (display) name ("Empty
  // display name", "Empty name"), the main address ("Empty email"), the destinations ("Empty
  // destinations"), the main address held by another owner ("Email already exists"), each
  // alternate held by another owner ("Email already exists: <address>"). A new user's password
  // is hashed even when empty (no login can match it); an edit rewrites the password only when
  // one is given.
  Status AddOrEditUser(const Context& ctx, std::string_view sourceId, const AnyValue& user) override;
  Status AddOrEditGroup(const Context& ctx, std::string_view sourceId, const AnyValue& group) override;
  Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                           const AnyValue& redirect) override;
  // Delete with the addresses and memberships; an unknown id deletes nothing.
  Status DeleteUser(const Context& ctx, std::string_view sourceId, std::string_view uid) override;
  Status DeleteGroup(const Context& ctx, std::string_view sourceId, std::string_view gid) override;
  Status DeleteRedirect(const Context& ctx, std::string_view sourceId, std::string_view rid) override;
  // A std::vector<types::User> (without passwords), std::vector<types::GroupWithMembers>,
  // std::vector<types::Redirect>, each ordered by main address.
  Result<AnyValue> GetUsersList(const Context& ctx, std::string_view sourceId) override;
  Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) override;
  Result<AnyValue> GetRedirectsList(const Context& ctx, std::string_view sourceId) override;
  // Direct members: ids that are no user (group) are skipped, pairs already there kept; removing
  // ids that are no members changes nothing.
  Status AddUserToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                        std::span<const std::string> memberUids) override;
  Status AddGroupToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                         std::span<const std::string> memberGids) override;
  Status RemoveUserFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                             std::span<const std::string> memberUids) override;
  Status RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                              std::span<const std::string> memberGids) override;

 private:
  // The sources' connection pools; Init makes a new, empty table. Made here too, so that a call
  // before Init finds an empty table rather than none.
  std::shared_ptr<pool::Pool> pool = std::make_shared<pool::Pool>(std::string(sdbPluginRoot));
};

}  // namespace vesk::plugins::userdb::pgsql
