// Alias and group resolution on one connection: alias objects, nested groups by address and by
// name, and the groups of a user through memberOf or the groups' member lists.

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"

namespace vesk::plugins::userdb::ldap::udb {

namespace unicode = common::helpers::unicode;
using common::helpers::StringSet;
using common::helpers::slices::UniqueSlice;

namespace {

// Every LDAP entry has an object class, so this matches whatever entry a DN names. Further filters
// are joined to it with "&".
constexpr std::string_view kAnyObject = "(objectClass=*)";

// The filter a member's own entry is read with: any object, narrowed by whichever additional
// filters are set (a member may be a user or a group, so both count when both are set).
std::string memberEntryFilter(const structs::LdapConnectionParams& p) {
  // With user filter (a=1) and group filter (b=2) the result is (&(objectClass=*)(|(a=1)(b=2)));
  // with only the first set it is (&(objectClass=*)(a=1)). Both are pasted in as they stand, so
  // they need their own parentheses.
  const std::string& user = p.UserAddSearchFilter;
  const std::string& group = p.GroupAddSearchFilter;
  if (user.empty() && group.empty()) return std::string(kAnyObject);
  if (user.empty() || group.empty()) return fmt::format("(&{}{})", kAnyObject, user.empty() ? group : user);
  return fmt::format("(&{}(|{}{}))", kAnyObject, user, group);
}

// Whether one of the entry's object classes is `objectClass`, ignoring case.
bool hasClass(const Entry& e, std::string_view objectClass) {
  // An unset class matches nothing. With no group class configured, a member is therefore handled
  // as a mailbox and never as a nested group.
  if (objectClass.empty()) return false;
  const std::string want = unicode::ToLower(objectClass);
  const auto* classes = e.Values("objectClass");
  if (!classes) return false;
  for (const auto& c : *classes) {
    if (unicode::ToLower(c) == want) return true;
  }
  return false;
}

// The attribute names, each once (names compared as LDAP compares them), empty ones left out.
std::vector<std::string> attributeList(std::initializer_list<std::string_view> names) {
  // The first spelling of a name is kept and the order stands. Duplicates are common here, for
  // example when groups and users both keep their address in "mail".
  std::vector<std::string> out;
  for (const auto name : names) {
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& have : out) seen = seen || SameAttributeName(have, name);
    if (!seen) out.emplace_back(name);
  }
  return out;
}

// The parts of a redirect value: split at ",", trimmed, empty parts dropped.
std::vector<std::string> redirectParts(std::string_view value) {
  std::vector<std::string> parts;
  // For "a, ,b" the parts start at 0, 2 and 4: "a" is kept, the blank part is dropped, and "b"
  // runs to the end of the text. After that start is 6, one past the size of 5, which ends the
  // loop.
  for (size_t start = 0; start <= value.size();) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const auto part = unicode::TrimSpace(value.substr(start, end - start));
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Turns one value of a group's member attribute into the entry it stands for. The value is either
// a DN or, without GroupMemberDn, a user's naming value that is first looked up to get the DN.
// Nullopt means the value leads to no entry or the additional filters exclude it, and callers skip
// such a member.
std::optional<Entry> activeConn::memberEntry(const Context& ctx, const std::string& value,
                                             const std::vector<std::string>& attributes) {
  std::string dn = value;
  if (!Params.GroupMemberDn) {
    if (value.empty()) return std::nullopt;
    // Only the DN is wanted here, and the first hit is taken. The additional filters are applied
    // by the read below, so both kinds of value pass the same test.
    auto found = Search(ctx, "", ValueFilter(Params.UserRDNAttr, value), Scope::WholeSubtree, {"dn"});
    if (found.empty()) return std::nullopt;
    dn = found.front().DN;
  }
  // An empty DN would read the search base in its place.
  if (dn.empty()) return std::nullopt;
  auto entries = Search(ctx, dn, memberEntryFilter(Params), Scope::BaseObject, attributes);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

// Finds the alias objects with this address and expands their redirect values. `visited` is shared
// with FindMembersByGroupEmail, as the two call each other and the set is what ends a cycle. The
// result may hold an address twice; ExpandAlias removes such repeats.
std::vector<std::string> activeConn::FindRedirects(const Context& ctx, std::string_view address,
                                                   StringSet& visited) {
  if (!Params.EmailRedirect) return {};
  const std::string alias(unicode::TrimSpace(address));
  if (!HasAt(alias)) return {};
  auto entries = Search(ctx, "", ClassValueFilter(Params.AliasObjectclass, Params.AliasMailAttr, alias),
                        Scope::WholeSubtree, {Params.AliasRedirectAttr});
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const auto* values = e.Values(Params.AliasRedirectAttr);
    if (!values) continue;
    for (const auto& value : *values) {
      const auto parts = redirectParts(value);
      UniqueSlice<std::string> expanded;
      std::vector<std::string> plain;
      if (!visited.Contains(alias)) {
        // Marked before the parts are expanded, so a chain that leads back to this alias gets its
        // values as plain addresses instead of recursing forever. Further values of the same alias
        // also come back plain.
        visited.Add(alias);
        for (const auto& part : parts) {
          const size_t before = expanded.Get().size();
          // A braced list is evaluated from left to right, so the group lookup enters the part in
          // `visited` before FindRedirects checks the same set. Changing the order of these calls
          // changes the result.
          for (auto&& found : {FindMembersByGroupEmail(ctx, part, visited),
                               FindAlternateAddress(ctx, part), FindRedirects(ctx, part, visited)}) {
            expanded.Extend(found);
          }
          // A part that added nothing new is taken for an ordinary address and kept in lower case.
          if (expanded.Get().size() == before) plain.push_back(unicode::ToLower(part));
        }
      } else {
        for (const auto& part : parts) plain.push_back(unicode::ToLower(part));
      }
      // Expanded addresses come before plain ones, wherever the parts stood in the value: a group
      // holding cat and a plain extra give cat, then extra.
      out.insert(out.end(), expanded.Get().begin(), expanded.Get().end());
      out.insert(out.end(), plain.begin(), plain.end());
    }
  }
  return out;
}

// Starts the walk through a group and its nested groups by address. An address already in
// `visited` gives an empty list, so callers that share a set expand each group address once. The
// set keeps what was added after the call returns.
std::vector<std::string> activeConn::FindMembersByGroupEmail(const Context& ctx,
                                                             std::string_view address,
                                                             StringSet& visited) {
  if (!Params.EmailGroups) return {};
  const std::string group(unicode::TrimSpace(address));
  if (!HasAt(group) || visited.Contains(group)) return {};
  visited.Add(group);
  std::vector<std::string> out;
  expandGroupEmail(ctx, unicode::ToLower(group), visited, out);
  return out;
}

// The step shared by the walks by address and by name: finds every group whose keyAttr equals
// `key` and hands each member's entry to `visit`. The callback may call eachMember again, since
// the groups found are held in a local.
void activeConn::eachMember(const Context& ctx, std::string_view keyAttr, const std::string& key,
                            const std::function<void(const Entry&)>& visit) {
  const auto groups = Search(ctx, "",
                             GroupScope(ClassValuePresentFilter(Params.GroupObjectclass, keyAttr, key,
                                                                Params.GroupMemberAttr)),
                             Scope::WholeSubtree, {Params.GroupMemberAttr});
  // Has to cover what the callbacks read: the object class to recognise a nested group or alias,
  // keyAttr to go on into that group, and the mail attribute to list a user.
  const auto attributes = attributeList({"objectClass", keyAttr, Params.UserMailAttr});
  for (const auto& g : groups) {
    const auto* members = g.Values(Params.GroupMemberAttr);
    if (!members) continue;
    for (const auto& value : *members) {
      // Members without a readable entry are passed over, so one stale value does not stop the
      // others.
      if (const auto member = memberEntry(ctx, value, attributes)) visit(*member);
    }
  }
}

// Appends the addresses below one group to `out`, depth first. An address reachable on two paths
// is appended twice.
void activeConn::expandGroupEmail(const Context& ctx, const std::string& address,
                                  StringSet& visited, std::vector<std::string>& out) {
  eachMember(ctx, Params.GroupMailAttr, address, [&](const Entry& member) {
    if (hasClass(member, Params.GroupObjectclass)) {
      // The current address goes in before the descent. With Ping and Pong holding each other,
      // Pong is entered from Ping, marks itself, finds Ping already in the set and stops.
      visited.Add(address);
      const std::string inner = unicode::ToLower(member.FirstValue(Params.GroupMailAttr));
      // A nested group without an address cannot be searched for by address, so the walk ends
      // there and its members are not listed.
      if (!inner.empty() && !visited.Contains(inner)) expandGroupEmail(ctx, inner, visited, out);
      return;
    }
    const std::string mail = member.FirstValue(Params.UserMailAttr);
    if (mail.empty()) return;
    UniqueSlice<std::string> redirected;
    // The set only limits alias expansion here, not the output: a user seen before is still
    // appended below.
    if (!visited.Contains(mail)) {
      visited.Add(mail);
      // The alias's address has just entered the set, so FindRedirects returns its values split
      // and in lower case without expanding them.
      if (hasClass(member, Params.AliasObjectclass)) redirected.Extend(FindRedirects(ctx, mail, visited));
    }
    // Applies to users as well as to aliases that gave no redirect, which are listed under their
    // own address as the directory spells it.
    if (redirected.Get().empty()) {
      out.push_back(mail);
    } else {
      out.insert(out.end(), redirected.Get().begin(), redirected.Get().end());
    }
  });
}

std::vector<std::string> activeConn::FindGroupMembersByGroupName(const Context& ctx,
                                                                 std::string_view name) {
  // An empty name would make a filter the server refuses.
  if (!Params.EmailGroups || name.empty()) return {};
  // The set is local to this call, and `out` drops repeats, so a user in both an outer and an
  // inner group is listed once.
  StringSet visited;
  visited.Add(std::string(name));
  UniqueSlice<std::string> out;
  expandGroupName(ctx, unicode::ToLower(name), visited, out);
  return out.Get();
}

// The same walk as expandGroupEmail but keyed by group name. It does not replace alias members
// with their redirects.
void activeConn::expandGroupName(const Context& ctx, const std::string& name, StringSet& visited,
                                 UniqueSlice<std::string>& out) {
  eachMember(ctx, Params.GroupNameAttr, name, [&](const Entry& member) {
    if (hasClass(member, Params.GroupObjectclass)) {
      // Entered in lower case, the form `inner` is compared in, so a cycle is noticed whatever
      // case the caller used.
      visited.Add(name);
      const std::string inner = unicode::ToLower(member.FirstValue(Params.GroupNameAttr));
      if (!inner.empty() && !visited.Contains(inner)) expandGroupName(ctx, inner, visited, out);
      return;
    }
    const std::string mail = member.FirstValue(Params.UserMailAttr);
    if (!mail.empty()) out.Add(mail);
  });
}

// Joins three sources, each address once: group members, owners of the alternate address, and
// alias redirects. The address itself is not added, so a plain main address gives an empty list.
std::vector<std::string> activeConn::ExpandAlias(const Context& ctx, std::string_view address) {
  // Two sets are needed. The group lookup marks the address as visited, and with a shared set
  // FindRedirects would then return the alias's values unexpanded.
  StringSet groupsVisited, aliasesVisited;
  UniqueSlice<std::string> all;
  all.Extend(FindMembersByGroupEmail(ctx, address, groupsVisited));
  all.Extend(FindAlternateAddress(ctx, address));
  all.Extend(FindRedirects(ctx, address, aliasesVisited));
  return all.Get();
}

// The names of the user's groups, each once. With MemberofAttr set the walk goes upward through
// nested groups; otherwise the groups' member lists are searched, which finds direct groups only.
// If neither attribute is set the list is empty.
std::vector<std::string> activeConn::UserGroups(const Context& ctx, std::string_view address) {
  address = unicode::TrimSpace(address);
  if (!HasAt(address)) return {};
  UniqueSlice<std::string> names;
  if (!Params.MemberofAttr.empty()) {
    const auto users = Search(ctx, "",
                              UserScope(ClassValuePresentFilter(Params.UserObjectclass, Params.UserMailAttr,
                                                                address, Params.MemberofAttr)),
                              Scope::WholeSubtree, {Params.MemberofAttr});
    if (!users.empty()) walkMemberOf(ctx, users.front().DN, names);
  } else if (!Params.GroupMemberAttr.empty()) {
    const auto users = Search(ctx, "", UserScope(ValueFilter(Params.UserMailAttr, address)),
                              Scope::WholeSubtree, {"dn"});
    if (users.empty()) return {};
    // The value must have the form the groups store: the full DN, or the short member name when
    // GroupMemberDn is off, as with memberUid.
    const std::string member = Params.GroupMemberDn ? users.front().DN : MemberName(users.front().DN);
    const auto groups = Search(ctx, "",
                               GroupScope(ClassValueFilter(Params.GroupObjectclass, Params.GroupMemberAttr, member)),
                               Scope::WholeSubtree, {Params.GroupNameAttr});
    for (const auto& g : groups) names.Add(g.FirstValue(Params.GroupNameAttr));
  }
  return names.Get();
}

// Reads the memberOf values of `dn`, first the user's and then each group's, and adds the group
// names depth first. `names` is both the result and the record of what has been walked.
void activeConn::walkMemberOf(const Context& ctx, const std::string& dn,
                              UniqueSlice<std::string>& names) {
  const auto self = Search(ctx, dn, PresentFilter(Params.MemberofAttr), Scope::BaseObject, {Params.MemberofAttr});
  // A group that the additional filter excludes is neither listed nor followed, so groups above it
  // are reached only on another path.
  const std::string groupFilter = AndFilter(std::string(kAnyObject), Params.GroupAddSearchFilter);
  for (const auto& e : self) {
    const auto* groupDNs = e.Values(Params.MemberofAttr);
    if (!groupDNs) continue;
    for (const auto& groupDN : *groupDNs) {
      if (groupDN.empty()) continue;
      // memberOf is requested by name because some servers keep it as an operational attribute,
      // which is returned only when asked for.
      const auto group = Search(ctx, groupDN, groupFilter, Scope::BaseObject,
                                attributeList({"dn", Params.GroupNameAttr, Params.MemberofAttr}));
      if (group.empty()) continue;
      const std::string name = group.front().FirstValue(Params.GroupNameAttr);
      // A name listed already ends the branch, which also ends a cycle of memberOf references.
      if (names.Contains(name)) continue;
      // Must come before the recursion: Pong leads to Ping and Ping back to Pong, where the check
      // above then finds the name and stops.
      names.Add(name);
      const auto* above = group.front().Values(Params.MemberofAttr);
      if (above && !above->empty()) walkMemberOf(ctx, group.front().DN, names);
    }
  }
}

}  // namespace vesk::plugins::userdb::ldap::udb
