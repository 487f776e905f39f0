// The directory operations of the LDAP directory, still to come (connections, searches,
// caches, global address list and the read-only answers): each fails with the traced error
// "not implemented" and touches nothing.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"

namespace vesk::plugins::userdb::ldap {

namespace {

// The default argument is evaluated where the call stands, so loc names the calling method and not
// this helper; calling it with no argument is what keeps the trace useful. Returning
// std::unexpected rather than a full result lets the same helper serve the Status methods and
// those that return a Result of some type.
std::unexpected<Error> NotImplemented(std::source_location loc = std::source_location::current()) {
  return Fail(common::trace::Error("not implemented", loc));
}

using Strings = Result<std::vector<std::string>>;
using Ids = std::span<const std::string>;
using Id = std::string_view;

}  // namespace

Status ldapUserDB::AddGroupToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
// The AnyValue is not looked at, so a record of the wrong type gets the same error as a right one.
Status ldapUserDB::AddOrEditGroup(const Context&, Id, const AnyValue&) { return NotImplemented(); }
Status ldapUserDB::AddOrEditRedirect(const Context&, Id, const AnyValue&) {
  return NotImplemented();
}
Status ldapUserDB::AddOrEditUser(const Context&, Id, const AnyValue&) { return NotImplemented(); }
Status ldapUserDB::AddUserToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
// The answer is an error and not an AuthResult of two false values, so a caller can tell a check
// that did not take place from a refused password.
Result<AuthResult> ldapUserDB::Auth(const Context&, Id, Id, Id, bool) { return NotImplemented(); }
Status ldapUserDB::Check(const Context&, Id, Id) { return NotImplemented(); }
Status ldapUserDB::DeleteGroup(const Context&, Id, Id) { return NotImplemented(); }
Status ldapUserDB::DeleteRedirect(const Context&, Id, Id) { return NotImplemented(); }
Status ldapUserDB::DeleteUser(const Context&, Id, Id) { return NotImplemented(); }
// The list methods fail too instead of returning an empty list, which would read as "nothing
// found".
Strings ldapUserDB::ExpandAlias(const Context&, Id, Id) { return NotImplemented(); }
Result<std::vector<types::GALObjectInfo>> ldapUserDB::GetGALAllObjectsInfos(const Context&, Id) {
  return NotImplemented();
}
// The error is distinct from an empty optional, which would be a successful call without an
// object.
Result<std::optional<types::GALObjectInfo>> ldapUserDB::GetGALObjectInfo(const Context&, Id, Id) {
  return NotImplemented();
}
Strings ldapUserDB::GetGroupEmailList(const Context&, Id) { return NotImplemented(); }
Strings ldapUserDB::GetGroupMembers(const Context&, Id, Id) { return NotImplemented(); }
Strings ldapUserDB::GetGroupNameList(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> ldapUserDB::GetGroupsList(const Context&, Id) { return NotImplemented(); }
Strings ldapUserDB::GetLdapConnectionUris(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> ldapUserDB::GetRedirectsList(const Context&, Id) { return NotImplemented(); }
Strings ldapUserDB::GetUserGroups(const Context&, Id, Id) { return NotImplemented(); }
Result<AnyValue> ldapUserDB::GetUsersList(const Context&, Id) { return NotImplemented(); }
Result<std::string> ldapUserDB::NormalEmail(const Context&, Id, Id) { return NotImplemented(); }
Status ldapUserDB::RemoveGroupFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status ldapUserDB::RemoveUserFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status ldapUserDB::RenameDomain(const Context&, Id, Id, Id) { return NotImplemented(); }
Result<std::string> ldapUserDB::UserByEmail(const Context&, Id, Id) { return NotImplemented(); }
// Callers must test the result before reading the bool: a failure here does not mean "not a
// member".
Result<bool> ldapUserDB::UserIsMemberOfGroup(const Context&, Id, Id, Id) {
  return NotImplemented();
}
// Fails rather than returning -1, which the settings record uses for "no quotas".
Result<int64_t> ldapUserDB::UserQuotaMB(const Context&, Id, Id) { return NotImplemented(); }

}  // namespace vesk::plugins::userdb::ldap
