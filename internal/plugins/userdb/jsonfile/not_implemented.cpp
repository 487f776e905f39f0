// The editing operations of the JSON-file directory, still to come: each fails with the traced
// error "not implemented" and changes nothing.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"

namespace vesk::plugins::userdb::jsonfile {

namespace {

// The default argument is evaluated where the function is called, so `loc` is the line inside the
// AddOrEditUser, DeleteGroup or other method that failed. A method has to call this directly and
// without an argument, as one more helper in between would put its own line into the trace.
Status NotImplemented(std::source_location loc = std::source_location::current()) {
  return Fail(common::trace::Error("not implemented", loc));
}

}  // namespace

// The parameters are unnamed because nothing reads them: the source id is not looked up, so an
// unknown source gets the same error as a known one. A body that really edits has to hold one
// udb::jsonDBLock from its load to its save, as RenameDomain does.
Status jsonUserDB::AddOrEditUser(const Context&, std::string_view, const AnyValue&) {
  return NotImplemented();
}
Status jsonUserDB::AddOrEditGroup(const Context&, std::string_view, const AnyValue&) {
  return NotImplemented();
}
Status jsonUserDB::AddOrEditRedirect(const Context&, std::string_view, const AnyValue&) {
  return NotImplemented();
}
Status jsonUserDB::DeleteUser(const Context&, std::string_view, std::string_view) {
  return NotImplemented();
}
Status jsonUserDB::DeleteGroup(const Context&, std::string_view, std::string_view) {
  return NotImplemented();
}
Status jsonUserDB::DeleteRedirect(const Context&, std::string_view, std::string_view) {
  return NotImplemented();
}
Status jsonUserDB::AddUserToGroup(const Context&, std::string_view, std::string_view,
                                  std::span<const std::string>) {
  return NotImplemented();
}
Status jsonUserDB::AddGroupToGroup(const Context&, std::string_view, std::string_view,
                                   std::span<const std::string>) {
  return NotImplemented();
}
Status jsonUserDB::RemoveUserFromGroup(const Context&, std::string_view, std::string_view,
                                       std::span<const std::string>) {
  return NotImplemented();
}
Status jsonUserDB::RemoveGroupFromGroup(const Context&, std::string_view, std::string_view,
                                        std::span<const std::string>) {
  return NotImplemented();
}

}  // namespace vesk::plugins::userdb::jsonfile
