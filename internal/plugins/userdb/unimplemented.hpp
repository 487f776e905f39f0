// The base class of user directories that build only part of the interface: every operation
// besides the plug-in base ones fails with the traced "not implemented" and touches nothing.
#pragma once

#include "internal/plugins/userdb/plugin.hpp"

namespace vesk::plugins::userdb {

// A directory derives from it and overrides only the operations it really implements.
class Unimplemented : public Plugin {
public:
  // Since the signature is marked override, the compiler rejects it when it no longer matches the
  // one in Plugin; a change there has to be repeated here and in the definition. The views and the
  // span only borrow the caller's data, so an overriding directory that keeps ids after the call
  // must copy them.
  Status AddGroupToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                         std::span<const std::string> memberGids) override;
  // The record arrives as AnyValue, so its concrete type is known only at run time. It is not
  // inspected here, and a record of any type gets the same error.
  Status AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                        const AnyValue& group) override;
  Status AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                           const AnyValue& redirect) override;
  Status AddOrEditUser(const Context& ctx, std::string_view sourceId,
                       const AnyValue& user) override;
  Status AddUserToGroup(const Context& ctx, std::string_view sourceId, std::string_view gid,
                        std::span<const std::string> memberUids) override;
  // Neither the password nor checkMaster influences the outcome here; a directory that can log
  // users in has to override this.
  Result<AuthResult> Auth(const Context& ctx, std::string_view sourceId, std::string_view address,
                          std::string_view password, bool checkMaster) override;
  // A directory that does not override this reports an error for each address, which callers must
  // not confuse with a check that ran.
  Status Check(const Context& ctx, std::string_view sourceId, std::string_view address) override;
  Status DeleteGroup(const Context& ctx, std::string_view sourceId, std::string_view gid) override;
  Status DeleteRedirect(const Context& ctx, std::string_view sourceId,
                        std::string_view rid) override;
  Status DeleteUser(const Context& ctx, std::string_view sourceId, std::string_view uid) override;
  // The address is not handed back as its own expansion; the caller gets an error and no list.
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, std::string_view sourceId,
                                               std::string_view address) override;
  Result<std::vector<types::GALObjectInfo>> GetGALAllObjectsInfos(
      const Context& ctx, std::string_view sourceId) override;
  // The return type allows three outcomes: an error, a success without an object, and a success
  // with one. This class produces only the first.
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view sourceId,
                                                               std::string_view address) override;
  // An overriding directory with no groups can return an empty list as a success, which stays
  // distinguishable from the error given here.
  Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                     std::string_view sourceId) override;
  Result<std::vector<std::string>> GetGroupMembers(const Context& ctx, std::string_view sourceId,
                                                   std::string_view group) override;
  Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                    std::string_view sourceId) override;
  Result<AnyValue> GetGroupsList(const Context& ctx, std::string_view sourceId) override;
  // Code that gathers URIs from several directories has to expect an error from those that inherit
  // this one.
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
  // Fails before any change, so there is no half-renamed domain to undo.
  Status RenameDomain(const Context& ctx, std::string_view sourceId, std::string_view oldDomain,
                      std::string_view newDomain) override;
  Result<std::string> UserByEmail(const Context& ctx, std::string_view sourceId,
                                  std::string_view address) override;
  // The bool sits inside a Result: testing the Result itself tells whether the call succeeded, not
  // whether the user is a member.
  Result<bool> UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view address, std::string_view group) override;
  // An inherited version yields an error, never 0.
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view sourceId,
                              std::string_view address) override;
};

}  // namespace vesk::plugins::userdb
