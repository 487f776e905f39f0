// The global address list: users, groups and aliases of a source as GALObjectInfo records.

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"

namespace vesk::plugins::userdb::ldap::udb {

namespace trace = common::trace;
using types::GALObjectInfo;

namespace {

// Lists the users, groups and aliases of a source as address records. The public methods all end
// in galFind, which takes the class and attribute names of one kind from settingsOf, builds a
// filter, searches the whole base and turns entries into records. An empty address lists a whole
// kind, any other must contain "@". The combined methods go through users, groups and aliases in
// that order.
enum class Kind { User, Group, Alias };

// Splits at every ";", nothing trimmed: "" gives one empty text.
std::vector<std::string> splitSemicolons(std::string_view s) {
  std::vector<std::string> parts;
  // Each round takes the text up to the next ";" and the last one takes the rest, so "a;b;" gives
  // "a", "b" and "".
  for (size_t start = 0;;) {
    const size_t end = s.find(';', start);
    parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// What the searches of one kind take from the settings.
struct KindSettings {
  // False makes galFind return an empty list without asking the server.
  bool searched;
  std::string_view objectClass;
  std::string_view matchAttr;  // matched against a given address
  std::string_view nameAttr;   // fills DisplayName
  std::string_view emailAttr;  // fills Email
};

// The views in the result point into `p`, so it must outlive them. Users are searched
// unconditionally; groups and aliases need their switch turned on and an object class set.
KindSettings settingsOf(const structs::LdapConnectionParams& p, Kind kind) {
  switch (kind) {
    case Kind::User:
      return {true, p.UserObjectclass, p.UserMailAttr, p.GALUserNameAttr, p.GALUserEmailAttr};
    case Kind::Group:
      return {p.EmailGroups && !p.GroupObjectclass.empty(), p.GroupObjectclass, p.GroupMailAttr,
              p.GALGroupNameAttr, p.GALGroupEmailAttr};
    case Kind::Alias:
      break;
  }
  return {p.EmailRedirect && !p.AliasObjectclass.empty(), p.AliasObjectclass, p.AliasMailAttr,
          p.GALAliasNameAttr, p.GALAliasEmailAttr};
}

// The one error reported here is an address without "@". A failed search gives an empty list, as
// activeConn::Search counts and journals it.
Result<std::vector<GALObjectInfo>> galFind(activeConn& conn, const Context& ctx, Kind kind,
                                           std::string_view address) {
  const auto& p = conn.Params;
  const KindSettings k = settingsOf(p, kind);
  if (!k.searched) return std::vector<GALObjectInfo>{};

  // Kept without its outer parentheses while conditions are appended; they are added at the
  // search. For a user this ends as "(&(objectClass=person)(mail=a@x))".
  std::string filter = fmt::format("&(objectClass={})", k.objectClass);
  // Parentheses are put around this setting here, whereas AndFilter adds none to its additional
  // filter.
  if (!p.GALObjectsFilter.empty()) filter += fmt::format("({})", p.GALObjectsFilter);
  if (!address.empty()) {
    const std::string_view trimmed = common::helpers::unicode::TrimSpace(address);
    // An address of blanks alone was not empty above, so it fails here instead of listing the
    // whole kind.
    if (!HasAt(trimmed)) return Fail(trace::Errorf("invalid email: {}", trimmed));
    filter += ValueFilter(k.matchAttr, trimmed);
  }
  auto entries = conn.Search(ctx, "", fmt::format("({})", filter), Scope::WholeSubtree, {});

  // A field whose attribute setting is empty stays empty.
  auto first = [](const Entry& e, std::string_view attr) {
    return attr.empty() ? std::string() : e.FirstValue(attr);
  };
  std::vector<GALObjectInfo> records;
  for (const auto& e : entries) {
    GALObjectInfo r;
    r.DisplayName = first(e, k.nameAttr);
    r.Email = first(e, k.emailAttr);
    // A record needs both a name and an address. If either attribute setting is empty, the whole
    // kind therefore yields no records.
    if (r.DisplayName.empty() || r.Email.empty()) continue;
    if (kind == Kind::User) {
      // Several addresses may share one value: "a@x;b@x" gives two. Further values of the
      // attribute are not read.
      if (!p.GALUserAltEmailAttr.empty()) r.AltEmails = splitSemicolons(e.FirstValue(p.GALUserAltEmailAttr));
      r.Phone = first(e, p.GALUserPhoneAttr);
      r.Photo = first(e, p.GALUserPhotoAttr);
      r.Birthday = first(e, p.GALUserBirthdayAttr);
      r.Address = first(e, p.GALUserAddressAttr);
      r.Organization = first(e, p.GALUserOrganizationAttr);
      r.Role = first(e, p.GALUserRoleAttr);
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

Result<std::vector<GALObjectInfo>> activeConn::GALFindUser(const Context& ctx, std::string_view address) {
  auto r = galFind(*this, ctx, Kind::User, address);
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<GALObjectInfo>> activeConn::GALFindGroup(const Context& ctx, std::string_view address) {
  auto r = galFind(*this, ctx, Kind::Group, address);
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<GALObjectInfo>> activeConn::GALFindAlias(const Context& ctx, std::string_view address) {
  auto r = galFind(*this, ctx, Kind::Alias, address);
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<GALObjectInfo>> activeConn::GetGALAllUsersInfos(const Context& ctx) {
  std::vector<GALObjectInfo> all;
  for (auto find : {&activeConn::GALFindUser, &activeConn::GALFindGroup, &activeConn::GALFindAlias}) {
    auto part = (this->*find)(ctx, "");
    if (!part) return Fail(trace::Trace(part.error()));
    // Results are appended without merging, so an entry that matches two kinds appears twice.
    all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  return all;
}

Result<std::optional<GALObjectInfo>> activeConn::GetGALObjectInfo(const Context& ctx,
                                                                  std::string_view address) {
  // The order decides who wins: a user with this address hides a group or alias with the same one,
  // and later kinds are not searched. Among several matches of one kind, the first the server sent
  // is taken.
  for (auto find : {&activeConn::GALFindUser, &activeConn::GALFindGroup, &activeConn::GALFindAlias}) {
    auto found = (this->*find)(ctx, address);
    if (!found) return Fail(trace::Trace(found.error()));
    if (!found->empty()) return std::optional<GALObjectInfo>(std::move(found->front()));
  }
  // No match is an empty optional, not an error. Failed searches end here too, and only
  // FailedSearches shows the difference.
  return std::optional<GALObjectInfo>();
}

}  // namespace vesk::plugins::userdb::ldap::udb
