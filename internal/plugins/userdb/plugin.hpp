// The user-directory interface (plug-in kind 1): users, groups, redirects and aliases of the
// sources one directory plug-in serves, authentication and the global address list.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb {

// A directory entry handed over without a fixed type: a types::User*, types::Group* or
// types::Redirect* going in, which the directory changes in place (so that a new identifier,
// password digest and cleaned address list reach the caller), a list of types::User,
// types::GroupWithMembers or types::Redirect coming out. A directory refuses a value of another
// type with an error; an empty value is a valid answer of a directory that keeps no such list.
using AnyValue = std::any;

// What Auth answers.
struct AuthResult {
  bool Ok = false;        // the password matches
  bool IsMaster = false;  // asked with checkMaster: the user is in the master-users group

  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// One user-directory plug-in. Every operation but the base ones takes the source id first: one
// plug-in serves any number of configured sources. The key of the settings operations is the
// source id; the settings record of the PostgreSQL directory is a ConnParams.
class Plugin : public base::Plugin {
public:
  // Makes the listed groups members of the group.
  virtual Status AddGroupToGroup(const Context& ctx, std::string_view sourceId,
                                 std::string_view gid, std::span<const std::string> memberGids) = 0;
  // Creates or updates the group `group` points to (a types::Group*).
  virtual Status AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                                const AnyValue& group) = 0;
  // Creates or updates the redirect `redirect` points to (a types::Redirect*).
  virtual Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                                   const AnyValue& redirect) = 0;
  // Creates or updates the user `user` points to (a types::User*).
  virtual Status AddOrEditUser(const Context& ctx, std::string_view sourceId,
                               const AnyValue& user) = 0;
  // Makes the listed users members of the group.
  virtual Status AddUserToGroup(const Context& ctx, std::string_view sourceId,
                                std::string_view gid, std::span<const std::string> memberUids) = 0;
  // Checks the password of the user with that address; with checkMaster also whether the user
  // belongs to the source's master-users group.
  virtual Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId,
                                  std::string_view address, std::string_view password,
                                  bool checkMaster) = 0;
  // Tests that the source can be used; a directory may look the address up for the test.
  virtual Status Check(const Context& ctx, std::string_view sourceId,
                       std::string_view address) = 0;
  // (DelSettings: removes the source's stored settings.)
  virtual Status DeleteGroup(const Context& ctx, std::string_view sourceId,
                             std::string_view gid) = 0;
  virtual Status DeleteRedirect(const Context& ctx, std::string_view sourceId,
                                std::string_view rid) = 0;
  virtual Status DeleteUser(const Context& ctx, std::string_view sourceId,
                            std::string_view uid) = 0;
  // The final addresses that an address (user, alias, group or redirect) stands for.
  virtual Result<std::vector<std::string>> ExpandAlias(const Context& ctx,
                                                       std::string_view sourceId,
                                                       std::string_view address) = 0;
  // (GetDesc; GetEmptySettings: defaults for a new source.)
  // Every entry of the source's global address list.
  virtual Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) = 0;
  // The global-address-list entry of one address; none when the directory has no entry.
  virtual Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(
      const Context& ctx, std::string_view sourceId, std::string_view address) = 0;
  // The addresses of all groups.
  virtual Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                             std::string_view sourceId) = 0;
  // The member addresses of a group, nested groups expanded.
  virtual Result<std::vector<std::string>> GetGroupMembers(const Context& ctx,
                                                           std::string_view sourceId,
                                                           std::string_view group) = 0;
  // The names of all groups.
  virtual Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                            std::string_view sourceId) = 0;
  // All groups with their members: a list of types::GroupWithMembers.
  virtual Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) = 0;
  // The server URIs of an LDAP source; other directories give an empty list.
  virtual Result<std::vector<std::string>> GetLdapConnectionUris(const Context& ctx,
                                                                 std::string_view sourceId) = 0;
  // (GetName; GetPType: always 1.)
  // All redirects: a list of types::Redirect.
  virtual Result<AnyValue> GetRedirectsList(const Context& ctx, std::string_view sourceId) = 0;
  // (GetSettings.)
  // The names of the groups that hold the user, directly or through nested groups.
  virtual Result<std::vector<std::string>> GetUserGroups(const Context& ctx,
                                                         std::string_view sourceId,
                                                         std::string_view address) = 0;
  // All users: a list of types::User.
  virtual Result<AnyValue> GetUsersList(const Context& ctx, std::string_view sourceId) = 0;
  // (Init.)
  // The main address of the user who has the given address; empty, without an error, when no
  // user has it.
  virtual Result<std::string> NormalEmail(const Context& ctx, std::string_view sourceId,
                                          std::string_view address) = 0;
  virtual Status RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId,
                                      std::string_view gid,
                                      std::span<const std::string> memberGids) = 0;
  virtual Status RemoveUserFromGroup(const Context& ctx, std::string_view sourceId,
                                     std::string_view gid,
                                     std::span<const std::string> memberUids) = 0;
  // Moves every address of the old domain to the new one.
  virtual Status RenameDomain(const Context& ctx, std::string_view sourceId,
                              std::string_view oldDomain, std::string_view newDomain) = 0;
  // (SetSettings.)
  // As NormalEmail, but an unknown address is an error.
  virtual Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                          std::string_view address) = 0;
  virtual Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                           std::string_view address, std::string_view group) = 0;
  // The user's mailbox quota in megabytes; -1 when none is known.
  virtual Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                                      std::string_view address) = 0;
};

}  // namespace vesk::plugins::userdb
