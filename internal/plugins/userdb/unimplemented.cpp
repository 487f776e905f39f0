// The answers of the directory operations that a user directory does not implement: each fails
// with the traced "not implemented", where the trace line names the operation.

#include "internal/plugins/userdb/unimplemented.hpp"

#include <source_location>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::userdb {

namespace {

// The default argument is evaluated where the helper is called, so loc names the member function
// below that called it, such as Unimplemented::DeleteUser. Each body must therefore call it
// directly; an extra wrapper that does not pass loc on would put its own name in the trace line.
std::unexpected<Error> NotImplemented(std::source_location loc = std::source_location::current()) {
  // Returning std::unexpected instead of a Status or a Result lets one helper serve each return
  // type below, since it converts to an expected with any value type.
  return Fail(common::trace::NotImplemented(loc));
}

using Strings = Result<std::vector<std::string>>;
using Ids = std::span<const std::string>;
using Id = std::string_view;

}  // namespace

// Parameters stay unnamed because none is read: an empty member list fails just like a full one.
Status Unimplemented::AddGroupToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status Unimplemented::AddOrEditGroup(const Context&, Id, const AnyValue&) {
  return NotImplemented();
}
Status Unimplemented::AddOrEditRedirect(const Context&, Id, const AnyValue&) {
  return NotImplemented();
}
Status Unimplemented::AddOrEditUser(const Context&, Id, const AnyValue&) {
  return NotImplemented();
}
Status Unimplemented::AddUserToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
// The failure is the error of the Result, so no AuthResult is produced, not even one that stands
// for a refused login.
Result<AuthResult> Unimplemented::Auth(const Context&, Id, Id, Id, bool) {
  return NotImplemented();
}
// Fails for known and unknown addresses alike, so this error says nothing about the address.
Status Unimplemented::Check(const Context&, Id, Id) { return NotImplemented(); }
Status Unimplemented::DeleteGroup(const Context&, Id, Id) { return NotImplemented(); }
Status Unimplemented::DeleteRedirect(const Context&, Id, Id) { return NotImplemented(); }
Status Unimplemented::DeleteUser(const Context&, Id, Id) { return NotImplemented(); }
Strings Unimplemented::ExpandAlias(const Context&, Id, Id) { return NotImplemented(); }
Result<std::vector<types::GALObjectInfo>> Unimplemented::GetGALAllObjectsInfos(const Context&, Id) {
  return NotImplemented();
}
// An error here is distinct from a success that holds an empty optional.
Result<std::optional<types::GALObjectInfo>> Unimplemented::GetGALObjectInfo(const Context&, Id,
                                                                            Id) {
  return NotImplemented();
}
// Fails rather than returning an empty list, which a caller would take for a directory without
// groups.
Strings Unimplemented::GetGroupEmailList(const Context&, Id) { return NotImplemented(); }
Strings Unimplemented::GetGroupMembers(const Context&, Id, Id) { return NotImplemented(); }
Strings Unimplemented::GetGroupNameList(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> Unimplemented::GetGroupsList(const Context&, Id) { return NotImplemented(); }
Strings Unimplemented::GetLdapConnectionUris(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> Unimplemented::GetRedirectsList(const Context&, Id) { return NotImplemented(); }
Strings Unimplemented::GetUserGroups(const Context&, Id, Id) { return NotImplemented(); }
Result<AnyValue> Unimplemented::GetUsersList(const Context&, Id) { return NotImplemented(); }
Result<std::string> Unimplemented::NormalEmail(const Context&, Id, Id) { return NotImplemented(); }
Status Unimplemented::RemoveGroupFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status Unimplemented::RemoveUserFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status Unimplemented::RenameDomain(const Context&, Id, Id, Id) { return NotImplemented(); }
Result<std::string> Unimplemented::UserByEmail(const Context&, Id, Id) { return NotImplemented(); }
// Gives neither true nor false; a caller must test the Result before reading the answer.
Result<bool> Unimplemented::UserIsMemberOfGroup(const Context&, Id, Id, Id) {
  return NotImplemented();
}
// No number is returned, so a missing implementation cannot be read as a quota of 0.
Result<int64_t> Unimplemented::UserQuotaMB(const Context&, Id, Id) { return NotImplemented(); }

}  // namespace vesk::plugins::userdb
