// The directory operations of the PostgreSQL user directory, still to come (connections, schema,
// lookups, global address list, administration): each fails with the traced error
// "not implemented" and touches nothing.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace {

// The default argument is evaluated where the helper is called, so the trace names the operation
// that failed. It must be handed on to Error, or the trace would point at this helper. The
// std::unexpected converts to a failed Result of whatever value type, which lets one helper serve
// operations with different return types.
std::unexpected<Error> NotImplemented(std::source_location loc = std::source_location::current()) {
  return Fail(common::trace::Error("not implemented", loc));
}

using Strings = Result<std::vector<std::string>>;
using Ids = std::span<const std::string>;
using Id = std::string_view;

}  // namespace

Status pgsqlUserDB::AddGroupToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status pgsqlUserDB::AddOrEditGroup(const Context&, Id, const AnyValue&) { return NotImplemented(); }
Status pgsqlUserDB::AddOrEditRedirect(const Context&, Id, const AnyValue&) {
  return NotImplemented();
}
// The AnyValue is never opened, so the caller's record stays as it was, and a record of the wrong
// type gets the same error as a right one.
Status pgsqlUserDB::AddOrEditUser(const Context&, Id, const AnyValue&) { return NotImplemented(); }
Status pgsqlUserDB::AddUserToGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
// Fails and does not answer AuthResult{}, which would read as a wrong password.
Result<AuthResult> pgsqlUserDB::Auth(const Context&, Id, Id, Id, bool) { return NotImplemented(); }
Status pgsqlUserDB::Check(const Context&, Id, Id) { return NotImplemented(); }
Status pgsqlUserDB::DeleteGroup(const Context&, Id, Id) { return NotImplemented(); }
Status pgsqlUserDB::DeleteRedirect(const Context&, Id, Id) { return NotImplemented(); }
Status pgsqlUserDB::DeleteUser(const Context&, Id, Id) { return NotImplemented(); }
Strings pgsqlUserDB::ExpandAlias(const Context&, Id, Id) { return NotImplemented(); }
Result<std::vector<types::GALObjectInfo>> pgsqlUserDB::GetGALAllObjectsInfos(const Context&, Id) {
  return NotImplemented();
}
// The outer Result fails; an empty optional inside a good Result would be a different answer.
Result<std::optional<types::GALObjectInfo>> pgsqlUserDB::GetGALObjectInfo(const Context&, Id, Id) {
  return NotImplemented();
}
Strings pgsqlUserDB::GetGroupEmailList(const Context&, Id) { return NotImplemented(); }
Strings pgsqlUserDB::GetGroupMembers(const Context&, Id, Id) { return NotImplemented(); }
// An empty list would say that the directory has no groups, so this too is an error.
Strings pgsqlUserDB::GetGroupNameList(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> pgsqlUserDB::GetGroupsList(const Context&, Id) { return NotImplemented(); }
Strings pgsqlUserDB::GetLdapConnectionUris(const Context&, Id) { return NotImplemented(); }
Result<AnyValue> pgsqlUserDB::GetRedirectsList(const Context&, Id) { return NotImplemented(); }
Strings pgsqlUserDB::GetUserGroups(const Context&, Id, Id) { return NotImplemented(); }
Result<AnyValue> pgsqlUserDB::GetUsersList(const Context&, Id) { return NotImplemented(); }
// An error and not "", which callers read as "no main address".
Result<std::string> pgsqlUserDB::NormalEmail(const Context&, Id, Id) { return NotImplemented(); }
Status pgsqlUserDB::RemoveGroupFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status pgsqlUserDB::RemoveUserFromGroup(const Context&, Id, Id, Ids) { return NotImplemented(); }
Status pgsqlUserDB::RenameDomain(const Context&, Id, Id, Id) { return NotImplemented(); }
Result<std::string> pgsqlUserDB::UserByEmail(const Context&, Id, Id) { return NotImplemented(); }
// Likewise not false, which would claim that the group was looked up.
Result<bool> pgsqlUserDB::UserIsMemberOfGroup(const Context&, Id, Id, Id) {
  return NotImplemented();
}
// Not -1 either, since that value means that no user has the address.
Result<int64_t> pgsqlUserDB::UserQuotaMB(const Context&, Id, Id) { return NotImplemented(); }

}  // namespace vesk::plugins::userdb::pgsql
