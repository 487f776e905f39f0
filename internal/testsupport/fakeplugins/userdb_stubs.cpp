// The user-directory operations that the fake UserDB does not model: each fails with
// "not implemented" or gives its zero value.

#include "internal/testsupport/fakeplugins/fakeplugins.hpp"

namespace vesk::testsupport::fakeplugins {

// The span is not read, so an empty list fails just as a filled one does, and no group is changed.
Status UserDB::AddGroupToGroup(const Context&, std::string_view, std::string_view,
                               std::span<const std::string>) {
  return Fail(NotImplemented());
}

// The AnyValue is not unpacked, so a payload of the wrong type goes unnoticed here: the error is
// the same whatever it holds.
Status UserDB::AddOrEditGroup(const Context&, std::string_view, const AnyValue&) {
  return Fail(NotImplemented());
}

Status UserDB::AddOrEditRedirect(const Context&, std::string_view, const AnyValue&) {
  return Fail(NotImplemented());
}

Status UserDB::AddOrEditUser(const Context&, std::string_view, const AnyValue&) {
  return Fail(NotImplemented());
}

Status UserDB::AddUserToGroup(const Context&, std::string_view, std::string_view,
                              std::span<const std::string>) {
  return Fail(NotImplemented());
}

// The error stands in place of an AuthResult, so credentials are neither accepted nor rejected. A
// test that expects a refused login must not take this failure for one.
Result<AuthResult> UserDB::Auth(const Context&, std::string_view, std::string_view,
                                std::string_view, bool) {
  return Fail(NotImplemented());
}

Status UserDB::Check(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status UserDB::DeleteGroup(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status UserDB::DeleteRedirect(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status UserDB::DeleteUser(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// Gives no addresses at all, not even the one passed in, so a caller that delivers to the expanded
// list has to handle the error first.
Result<std::vector<std::string>> UserDB::ExpandAlias(const Context&, std::string_view,
                                                     std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<types::GALObjectInfo>> UserDB::GetGALAllObjectsInfos(const Context&,
                                                                        std::string_view) {
  return Fail(NotImplemented());
}

// The return type separates three outcomes: an error, a success with no object, and a success with
// one. This gives the first, so it does not say that the object is missing.
Result<std::optional<types::GALObjectInfo>> UserDB::GetGALObjectInfo(const Context&,
                                                                     std::string_view,
                                                                     std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> UserDB::GetGroupEmailList(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> UserDB::GetGroupMembers(const Context&, std::string_view,
                                                         std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> UserDB::GetGroupNameList(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// There is no AnyValue to cast on this path; the caller must check the Result before unpacking it.
Result<AnyValue> UserDB::GetGroupsList(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::vector<std::string>> UserDB::GetLdapConnectionUris(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<AnyValue> UserDB::GetRedirectsList(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

Result<AnyValue> UserDB::GetUsersList(const Context&, std::string_view) {
  return Fail(NotImplemented());
}

// The address is not passed through unchanged: a caller that wants to fall back on its own input
// must do so itself.
Result<std::string> UserDB::NormalEmail(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Status UserDB::RemoveGroupFromGroup(const Context&, std::string_view, std::string_view,
                                    std::span<const std::string>) {
  return Fail(NotImplemented());
}

Status UserDB::RemoveUserFromGroup(const Context&, std::string_view, std::string_view,
                                   std::span<const std::string>) {
  return Fail(NotImplemented());
}

Status UserDB::RenameDomain(const Context&, std::string_view, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

Result<std::string> UserDB::UserByEmail(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}

// A failed Result is not the answer false, so membership stays undecided and the caller has to
// choose what an error means.
Result<bool> UserDB::UserIsMemberOfGroup(const Context&, std::string_view, std::string_view,
                                         std::string_view) {
  return Fail(NotImplemented());
}

// Returns an error instead of 0, which a caller could otherwise take for a real quota figure.
Result<int64_t> UserDB::UserQuotaMB(const Context&, std::string_view, std::string_view) {
  return Fail(NotImplemented());
}


}  // namespace vesk::testsupport::fakeplugins
