// The directory lookups of one connection: main addresses, quotas, alternate addresses, the
// group lists and authentication by bind with the master-user test.

#include <charconv>
#include <unordered_set>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"

namespace vesk::plugins::userdb::ldap::udb {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

namespace {

// A whole decimal number: an optional sign and digits, nothing else.
Result<int64_t> parseQuota(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading "+", so the sign is taken off here and put back at
  // the end: "+5" gives 5 and "-5" gives -5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses a lone sign, a second minus as in "--5", trailing text as in "12MB", and a number too
  // large for int64_t. The emptiness test comes first because front() needs a character.
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Fail(trace::Errorf("quota {} is not a whole number", common::format::Quote(text)));
  }
  return !text.empty() && text.front() == '-' ? -v : v;
}

}  // namespace

// Returns the address as the directory spells it. The argument is not trimmed here, unlike in
// UserByEmail.
Result<std::string> activeConn::NormalizeEmail(const Context& ctx, std::string_view address) {
  if (!HasAt(address)) return Fail(trace::Error("invalid email"));
  auto entries = Search(ctx, "", UserScope(ClassValueFilter(Params.UserObjectclass, Params.UserMailAttr, address)),
                        Scope::WholeSubtree, {Params.UserMailAttr});
  // Search also returns no entries when it fails, so this error does not prove that the user is
  // missing.
  if (entries.empty()) return Fail(trace::Error("no user with this email"));
  // Only the mail attribute was requested, so it is read by position rather than by name. An entry
  // without a value gives an empty text, not an error.
  const auto& attrs = entries.front().Attributes;
  if (attrs.empty() || attrs.front().Values.empty()) return std::string();
  return attrs.front().Values.front();
}

// Like NormalizeEmail, but it trims the address first and reads the mail attribute by its name.
Result<std::string> activeConn::UserByEmail(const Context& ctx, std::string_view address) {
  address = unicode::TrimSpace(address);
  if (!HasAt(address)) return Fail(trace::Error("invalid email"));
  auto entries = Search(ctx, "", UserScope(ClassValueFilter(Params.UserObjectclass, Params.UserMailAttr, address)),
                        Scope::WholeSubtree, {Params.UserMailAttr});
  if (entries.empty()) return Fail(trace::Error("no user with this email"));
  return entries.front().FirstValue(Params.UserMailAttr);
}

// The result is -1 when no quota attribute is configured or no matching user has one, which
// includes an unknown user. An error is returned only for a malformed address or a stored value
// that is not a whole number.
Result<int64_t> activeConn::UserQuotaMB(const Context& ctx, std::string_view address) {
  address = unicode::TrimSpace(address);
  if (!HasAt(address)) return Fail(trace::Error("invalid email"));
  if (Params.UserQuotaAttr.empty()) return -1;
  // The filter also demands that the quota attribute is present, so an entry found here has a
  // value to parse.
  auto entries = Search(ctx, "",
                        UserScope(ClassValuePresentFilter(Params.UserObjectclass, Params.UserMailAttr,
                                                          address, Params.UserQuotaAttr)),
                        Scope::WholeSubtree, {Params.UserQuotaAttr});
  if (entries.empty()) return -1;
  auto quota = parseQuota(entries.front().FirstValue(Params.UserQuotaAttr));
  if (!quota) return Fail(trace::Trace(quota.error()));
  return *quota;
}

// The main addresses of every user who has this alternate address. Several users may share one,
// and then all of them are returned. A failed search or a text without "@" gives an empty list.
std::vector<std::string> activeConn::FindAlternateAddress(const Context& ctx,
                                                          std::string_view address) {
  if (!Params.EmailAlternate) return {};
  address = unicode::TrimSpace(address);
  if (!HasAt(address)) return {};
  auto entries =
      Search(ctx, "", UserScope(ClassValueFilter(Params.UserObjectclass, Params.AlternateMailAttr, address)),
             Scope::WholeSubtree, {Params.UserMailAttr});
  std::vector<std::string> owners;
  for (const auto& e : entries) {
    if (const auto* values = e.Values(Params.UserMailAttr)) {
      // Lower-cased so that ExpandAlias can recognise the same owner from another source written
      // in other capitals.
      for (const auto& v : *values) owners.push_back(unicode::ToLower(unicode::TrimSpace(v)));
    }
  }
  return owners;
}

namespace {

// The first value of `attr` of every group, once each, in order of first appearance.
std::vector<std::string> groupValues(activeConn& conn, const Context& ctx, const std::string& attr) {
  // A reference, so the settings are those of the connection at the time of the call.
  const auto& p = conn.Params;
  // Groups are selected by their object class alone, so without one there is nothing to search
  // for.
  if (!p.EmailGroups || p.GroupObjectclass.empty()) return {};
  auto entries = conn.Search(ctx, "", conn.GroupScope(ClassFilter(p.GroupObjectclass)),
                             Scope::WholeSubtree, {attr});
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    std::string v = e.FirstValue(attr);
    // The set takes a copy before `v` is moved into the list, so this order matters. Comparison is
    // exact: "Staff" and "staff" would both be listed.
    if (seen.insert(v).second) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> activeConn::GroupList(const Context& ctx) {
  return groupValues(*this, ctx, Params.GroupNameAttr);
}

std::vector<std::string> activeConn::GroupEmailList(const Context& ctx) {
  return groupValues(*this, ctx, Params.GroupMailAttr);
}

// Looks up the user's DN on this connection, then tries to bind as that DN at every configured
// server. One acceptance is enough for Ok, and later refusals do not take it back. Only a
// malformed address is an error; an unknown user and a wrong password both give a result with Ok
// false.
Result<AuthResult> activeConn::CheckAuth(const Context& ctx, std::string_view address,
                                         std::string_view password, bool checkMaster) {
  address = unicode::TrimSpace(address);
  if (!HasAt(address)) return Fail(trace::Error("invalid email"));
  // libldap sends a bind with a name and no password as an unauthenticated bind, which a
  // server may answer with success: an empty password never authenticates.
  if (password.empty()) return AuthResult{};
  auto users = Search(ctx, "", UserScope(ClassValueFilter(Params.UserObjectclass, Params.UserMailAttr, address)),
                      Scope::WholeSubtree, {"dn"});
  if (users.empty()) return AuthResult{};
  const std::string userDN = users.front().DN;

  AuthResult result;
  for (const auto& uri : Params.ConnectURIs) {
    // Uses a connection of its own for the user's bind, so this one keeps its identity for the
    // searches in masterTest.
    auto bound = DialAndBind(uri, Params.ConnectTLSMinVer, userDN, password);
    if (!bound) {
      // A failed dial or a bind without an answer is no verdict on the password.
      if (!Is(bound.error(), ErrRefusedByServer)) ++UnansweredBinds;
      common::journal::Debug(trace::Trace(bound.error()));
      // Another server may still accept the password, so a failure here does not end the check.
      continue;
    }
    // Only the answer to the bind was needed; nothing is read as the user.
    bound->Close();
    result.Ok = true;
    // Asked only after a successful bind, so IsMaster is never set without Ok.
    if (checkMaster && !Params.MasterUserGroup.empty() && masterTest(ctx, userDN)) {
      result.IsMaster = true;
    }
  }
  return result;
}

// Tests membership in the master group from both sides: first the group's member list, then the
// user's memberOf values. Servers may maintain only one of them. Nested groups are not followed
// here.
bool activeConn::masterTest(const Context& ctx, const std::string& userDN) {
  const std::string member = Params.GroupMemberDn ? userDN : MemberName(userDN);
  // Name and member must match in the same entry, so any hit settles the question.
  auto byMember = Search(ctx, "",
                         GroupScope(ClassTwoValuesFilter(Params.GroupObjectclass, Params.MasterUserGroupNameAttr,
                                                         Params.MasterUserGroup, Params.GroupMemberAttr, member)),
                         Scope::WholeSubtree, {"dn"});
  if (!byMember.empty()) return true;
  if (Params.MemberofAttr.empty()) return false;
  // memberOf holds DNs while the setting holds a name, so the group's DN has to be found first.
  auto groups = Search(ctx, "",
                       GroupScope(ClassValueFilter(Params.GroupObjectclass, Params.MasterUserGroupNameAttr,
                                                   Params.MasterUserGroup)),
                       Scope::WholeSubtree, {"dn"});
  if (groups.empty()) return false;
  // Reads just the user's own entry, with the group's DN as the filter. The entry comes back only
  // if it lists that group, so a non-empty result means yes.
  auto self = Search(ctx, userDN, UserScope(ValueFilter(Params.MemberofAttr, groups.front().DN)),
                     Scope::BaseObject, {"dn"});
  return !self.empty();
}

}  // namespace vesk::plugins::userdb::ldap::udb
