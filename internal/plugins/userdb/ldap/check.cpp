// The LDAP directory's source check, its server list, and the operations a read-only directory
// answers without asking the server.

#include <source_location>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/ldap_lookup.hpp"
#include "internal/plugins/userdb/ldap/tools/tools.hpp"

namespace vesk::plugins::userdb::ldap {

namespace trace = common::trace;

namespace {

// The answer of the write and list operations, whose trace line names the operation.
std::unexpected<Error> Unimplemented(std::source_location loc = std::source_location::current()) {
  // A default argument is evaluated where the function is called, so `loc` is the calling
  // operation's position, not this line.
  return Fail(trace::Error("unimplemented", loc));
}

using Id = std::string_view;
using Ids = std::span<const std::string>;

}  // namespace

// Asks the server on each call and bypasses UbeCache, so a success means the source can answer now
// and not merely that it once did. The address found is dropped, and an error from the lookup is
// passed up.
Status ldapUserDB::Check(const Context& ctx, std::string_view sourceId, std::string_view address) {
  // The holder itself is not used. Asking for it makes a call before Init fail here, before a
  // connection is tried.
  if (auto h = holder(); !h) return Fail(trace::Trace(h.error()));
  auto found = uncachedLookup<std::string>(
      ctx, sourceId, [&](udb::activeConn& conn) { return conn.UserByEmail(ctx, address); });
  if (!found) return Fail(trace::Trace(found.error()));
  return {};
}

Result<std::vector<std::string>> ldapUserDB::GetLdapConnectionUris(const Context& ctx,
                                                                   std::string_view sourceId) {
  // Read from the stored settings alone, so this works before Init and while the servers are down.
  auto params = tools::GetSettings(ctx, sdbPluginRoot, sourceId);
  if (!params) return Fail(trace::Trace(params.error()));
  return std::move(params->ConnectURIs);
}

// Succeeds without changing anything, whereas the write operations below fail, so a caller's
// domain rename is not stopped by this directory.
Status ldapUserDB::RenameDomain(const Context&, Id, Id, Id) { return {}; }

// Also a success, with a default-constructed value: callers must be ready for a result that
// carries no list. GetUsersList and GetRedirectsList return an error instead.
Result<AnyValue> ldapUserDB::GetGroupsList(const Context&, Id) { return AnyValue(); }

// This operation and those after it ignore their arguments and fail at once, whether or not Init
// has run.
Status ldapUserDB::AddOrEditUser(const Context&, Id, const AnyValue&) { return Unimplemented(); }
Status ldapUserDB::DeleteUser(const Context&, Id, Id) { return Unimplemented(); }
Result<AnyValue> ldapUserDB::GetUsersList(const Context&, Id) { return Unimplemented(); }
Status ldapUserDB::AddOrEditGroup(const Context&, Id, const AnyValue&) { return Unimplemented(); }
Status ldapUserDB::DeleteGroup(const Context&, Id, Id) { return Unimplemented(); }
Status ldapUserDB::AddGroupToGroup(const Context&, Id, Id, Ids) { return Unimplemented(); }
Status ldapUserDB::RemoveGroupFromGroup(const Context&, Id, Id, Ids) { return Unimplemented(); }
Status ldapUserDB::AddUserToGroup(const Context&, Id, Id, Ids) { return Unimplemented(); }
Status ldapUserDB::RemoveUserFromGroup(const Context&, Id, Id, Ids) { return Unimplemented(); }
Status ldapUserDB::AddOrEditRedirect(const Context&, Id, const AnyValue&) { return Unimplemented(); }
Status ldapUserDB::DeleteRedirect(const Context&, Id, Id) { return Unimplemented(); }
Result<AnyValue> ldapUserDB::GetRedirectsList(const Context&, Id) { return Unimplemented(); }

}  // namespace vesk::plugins::userdb::ldap
