// Opening a source's connection, searching on it, and the filter forms.

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tls_versions.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/tools/tools.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"

namespace vesk::plugins::userdb::ldap::udb {

namespace trace = common::trace;

// Builds search filters, opens a source's connection and runs searches on it. The filter functions
// escape the values they are given but insert class and attribute names as they stand.
// OpenConnection reads the source's settings and goes through its URIs until DialAndBind succeeds,
// then keeps handle and settings together in an activeConn. Searches on that object report failure
// through a counter and the journal, not through their result.
std::string ClassValueFilter(std::string_view objectClass, std::string_view attr,
                             std::string_view value) {
  return fmt::format("(&(objectClass={})({}={}))", objectClass, attr, EscapeFilter(value));
}

// For class "person", attribute "mail", value "a*b@x" and present "uid" this gives
// "(&(objectClass=person)(mail=a\2ab@x)(uid=*))". The last "*" is a real presence test, as it does
// not pass through EscapeFilter.
std::string ClassValuePresentFilter(std::string_view objectClass, std::string_view attr,
                                    std::string_view value, std::string_view present) {
  return fmt::format("(&(objectClass={})({}={})({}=*))", objectClass, attr, EscapeFilter(value),
                     present);
}

std::string ClassTwoValuesFilter(std::string_view objectClass, std::string_view attr,
                                 std::string_view value, std::string_view attr2,
                                 std::string_view value2) {
  return fmt::format("(&(objectClass={})({}={})({}={}))", objectClass, attr, EscapeFilter(value),
                     attr2, EscapeFilter(value2));
}

std::string ClassFilter(std::string_view objectClass) {
  return fmt::format("(objectClass={})", objectClass);
}

std::string ValueFilter(std::string_view attr, std::string_view value) {
  return fmt::format("({}={})", attr, EscapeFilter(value));
}

std::string PresentFilter(std::string_view attr) { return fmt::format("({}=*)", attr); }

std::string AndFilter(std::string filter, std::string_view additional) {
  if (additional.empty()) return filter;
  // Adds no parentheses around either part, so both must bring their own: "(mail=x)" and "(o=y)"
  // give "(&(mail=x)(o=y))".
  return fmt::format("(&{}{})", filter, additional);
}

// Takes the value from the first part of a DN: "uid=john,ou=people" gives "john". A text whose
// first part has no "=" gives "".
std::string MemberName(std::string_view dn) {
  const std::string_view first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view rest = first.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

bool HasAt(std::string_view address) { return address.find('@') != std::string_view::npos; }

Result<Handle> DialAndBind(std::string_view uri, std::string_view tlsMinVer, std::string_view dn,
                           std::string_view password) {
  const auto version = common::util::TLSVerMap.find(tlsMinVer);
  auto conn = Handle::Dial(uri, version == common::util::TLSVerMap.end() ? 0 : version->second);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // A failed bind drops `conn` on return, which also unbinds the connection just dialled.
  if (auto st = conn->Bind(dn, password); !st) return Fail(trace::Trace(st.error()));
  return std::move(*conn);
}

Result<activeConn> OpenConnection(const Context& ctx, std::string_view root,
                                  std::string_view sourceId) {
  auto params = tools::GetSettings(ctx, root, sourceId);
  if (!params) return Fail(trace::Trace(params.error()));
  if (params->ConnectTLSMinVer.empty()) params->ConnectTLSMinVer = tools::kDefaultTLSMinVer;
  // Both DN and password must be set for a service bind; with either one missing, the bind is
  // anonymous.
  const bool service = !params->ConnectBindDN.empty() && !params->ConnectPassword.empty();
  for (const auto& uri : params->ConnectURIs) {
    auto conn = DialAndBind(uri, params->ConnectTLSMinVer, service ? params->ConnectBindDN : "",
                            service ? params->ConnectPassword : "");
    // A refused bind counts like an unreachable server: the next URI gets its turn. The reasons go
    // to the debug journal alone; the caller sees just ErrNotConnected, also when no URI is
    // configured.
    if (!conn) {
      common::journal::Debug(trace::Trace(conn.error()));
      continue;
    }
    // Moving the settings out is fine in mid-loop because the function returns at once and `uri`,
    // which points into them, is not used again.
    return activeConn{std::move(*conn), std::move(*params)};
  }
  return Fail(plugin_errors::ErrNotConnected);
}

void activeConn::CloseConn() { Conn.Close(); }

std::vector<Entry> activeConn::Search(const Context&, std::string_view baseDN,
                                      std::string_view filter, Scope scope,
                                      const std::vector<std::string>& attributes) {
  auto entries = Conn.Search(baseDN.empty() ? std::string_view(Params.ConnectBaseDN) : baseDN,
                             scope, filter, attributes, kSearchPageSize);
  // An empty list can mean no match or a failed search. A caller that must tell them apart
  // compares FailedSearches before and after the call.
  if (!entries) {
    ++FailedSearches;
    common::journal::Debug(trace::Trace(entries.error()));
    return {};
  }
  return std::move(*entries);
}

std::string activeConn::UserScope(std::string filter) const {
  return AndFilter(std::move(filter), Params.UserAddSearchFilter);
}

std::string activeConn::GroupScope(std::string filter) const {
  return AndFilter(std::move(filter), Params.GroupAddSearchFilter);
}

}  // namespace vesk::plugins::userdb::ldap::udb
