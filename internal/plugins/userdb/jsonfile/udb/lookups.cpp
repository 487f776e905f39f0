// Lookups over a loaded source, authentication, group membership and alias expansion.

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"

namespace vesk::plugins::userdb::jsonfile::udb {

namespace unicode = common::helpers::unicode;
using types::GroupWithMembers;
using types::Items;

namespace {

// The form an argument is compared in: trimmed and lower-cased.
std::string Wanted(std::string_view arg) { return unicode::ToLower(unicode::TrimSpace(arg)); }

// A stored text matches when its lower-cased form equals the wanted one; it is not trimmed.
bool Matches(std::string_view stored, const std::string& wanted) {
  return unicode::ToLower(stored) == wanted;
}

template <typename T, typename Pred>
const T* First(const types::NullableList<T>& list, Pred&& pred) {
  // The result points at an element of the list itself, so it goes stale when that vector
  // reallocates or its LoadedJson goes away.
  const auto& items = Items(list);
  const auto it = std::find_if(items.begin(), items.end(), std::forward<Pred>(pred));
  return it == items.end() ? nullptr : &*it;
}

template <typename T, typename Pred>
int64_t IndexOf(const types::NullableList<T>& list, Pred&& pred) {
  // The position is a signed count from the start, which leaves -1 free to mean no match.
  const auto& items = Items(list);
  const auto it = std::find_if(items.begin(), items.end(), std::forward<Pred>(pred));
  return it == items.end() ? -1 : it - items.begin();
}

bool Holds(const types::NullableList<std::string>& list, std::string_view value) {
  // Exact, case-sensitive comparison: this is used on lists of Uids and Gids, not on addresses.
  const auto& items = Items(list);
  return std::find(items.begin(), items.end(), value) != items.end();
}

// An object whose alternate addresses hold the wanted address.
template <typename T>
const T* ByAlternate(const types::NullableList<T>& list, std::string_view email) {
  // The argument is folded once, outside the predicate, while each stored address is folded as it
  // is visited.
  const std::string want = Wanted(email);
  return First(list, [&](const T& o) {
    const auto& alts = Items(o.AlternateEmails);
    return std::any_of(alts.begin(), alts.end(),
                       [&](const std::string& a) { return Matches(a, want); });
  });
}

}  // namespace

std::string PasswordDigest(std::string_view password) {
  // SHA-512 yields 64 bytes, and `n` receives the length written, so the text has 128 digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha512(), nullptr);
  // The format applies to each byte separately; the zero padding turns 0x0a into "0a", keeping two
  // digits per byte.
  return fmt::format("{:02x}", fmt::join(std::span(md, n), ""));
}

const types::User* LoadedJson::UserByEmail(std::string_view email) const {
  const std::string want = Wanted(email);
  return First(DB.Users, [&](const types::User& u) { return Matches(u.Email, want); });
}

const types::User* LoadedJson::UserByAlternate(std::string_view email) const {
  return ByAlternate(DB.Users, email);
}

const GroupWithMembers* LoadedJson::GroupByName(std::string_view name) const {
  const std::string want = Wanted(name);
  return First(DB.Groups, [&](const GroupWithMembers& g) { return Matches(g.Name, want); });
}

const GroupWithMembers* LoadedJson::GroupByEmail(std::string_view email) const {
  const std::string want = Wanted(email);
  return First(DB.Groups, [&](const GroupWithMembers& g) { return Matches(g.Email, want); });
}

const GroupWithMembers* LoadedJson::GroupByAlternate(std::string_view email) const {
  return ByAlternate(DB.Groups, email);
}

const types::Redirect* LoadedJson::RedirectByEmail(std::string_view email) const {
  const std::string want = Wanted(email);
  return First(DB.Redirects, [&](const types::Redirect& r) { return Matches(r.Email, want); });
}

const types::User* LoadedJson::UserByUid(std::string_view uid) const {
  return First(DB.Users, [&](const types::User& u) { return u.Uid == uid; });
}

const GroupWithMembers* LoadedJson::GroupByGid(std::string_view gid) const {
  return First(DB.Groups, [&](const GroupWithMembers& g) { return g.Gid == gid; });
}

const types::Redirect* LoadedJson::RedirectByRid(std::string_view rid) const {
  return First(DB.Redirects, [&](const types::Redirect& r) { return r.Rid == rid; });
}

int64_t LoadedJson::UserIdxByUid(std::string_view uid) const {
  return IndexOf(DB.Users, [&](const types::User& u) { return u.Uid == uid; });
}

int64_t LoadedJson::GroupIdxByGid(std::string_view gid) const {
  return IndexOf(DB.Groups, [&](const GroupWithMembers& g) { return g.Gid == gid; });
}

int64_t LoadedJson::RedirectIdxByRid(std::string_view rid) const {
  return IndexOf(DB.Redirects, [&](const types::Redirect& r) { return r.Rid == rid; });
}

std::string LoadedJson::NormalizeEmail(std::string_view email) const {
  const types::User* u = UserByEmail(email);
  return u ? u->Email : "";
}

int64_t LoadedJson::UserQuotaMB(std::string_view email) const {
  const types::User* u = UserByEmail(email);
  // -1 keeps an unknown user apart from a stored quota of 0.
  return u ? u->Quota : -1;
}

AuthResult LoadedJson::CheckAuth(std::string_view user, std::string_view password,
                                 bool checkMaster) const {
  // The digest of an empty password is a valid stored value; it must never open a mailbox.
  if (password.empty()) return {};
  // Only main addresses are searched, so an alternate address does not log in.
  const types::User* u = UserByEmail(user);
  // The digests are compared as text and PasswordDigest writes lower case, so a digest stored in
  // upper case does not match.
  if (!u || PasswordDigest(password) != u->Password) return {};
  if (!checkMaster) return {.Ok = true};
  // Failing the group walk does not undo the login: Ok stays true and only IsMaster is false.
  return {.Ok = true, .IsMaster = IsMemberOfGroup(u->Uid, Params.MasterUsersGroup)};
}

bool LoadedJson::IsMemberOfGroup(std::string_view uid, std::string_view groupName) const {
  // Groups are told apart by their address inside DB, which stays fixed because the walk changes
  // nothing.
  std::set<const GroupWithMembers*> visited;
  const std::function<bool(const GroupWithMembers*)> walk = [&](const GroupWithMembers* g) {
    // Null means a name or Gid that no group has. Marking the group before descending ends cycles:
    // with C holding D and D holding C, the second visit to C returns false.
    if (!g || !visited.insert(g).second) return false;
    if (Holds(g->MemberUsers, uid)) return true;
    const auto& nested = Items(g->MemberGroups);
    return std::any_of(nested.begin(), nested.end(),
                       [&](const std::string& gid) { return walk(GroupByGid(gid)); });
  };
  return walk(GroupByName(groupName));
}

// Climbs from the user up to the containing groups, the reverse of IsMemberOfGroup, which descends
// from the named group.
std::vector<std::string> LoadedJson::UserGroups(std::string_view email) const {
  std::vector<std::string> names;
  const types::User* u = UserByEmail(email);
  if (!u) return names;
  std::set<std::string> taken;
  const auto take = [&](const GroupWithMembers& g) {
    // Duplicates are judged by Gid, so two groups sharing a name are both listed. The false result
    // also stops the caller from climbing again, which ends cycles.
    if (!taken.insert(g.Gid).second) return false;
    names.push_back(g.Name);
    return true;
  };
  // Each group that contains `gid`, and then the groups containing that one, depth first.
  const std::function<void(const std::string&)> climb = [&](const std::string& gid) {
    for (const auto& g : Items(DB.Groups)) {
      if (Holds(g.MemberGroups, gid) && take(g)) climb(g.Gid);
    }
  };
  for (const auto& g : Items(DB.Groups)) {
    // Climbing at once, before the next direct group, puts a group's containers right behind it.
    if (Holds(g.MemberUsers, u->Uid) && take(g)) climb(g.Gid);
  }
  return names;
}

std::vector<std::string> LoadedJson::ExpandAlias(std::string_view alias) const {
  // The set sorts and removes duplicates by exact bytes, so upper-case letters come before
  // lower-case ones and two spellings of one address both stay.
  std::set<std::string> out;
  // Shared by the redirect's groups and the alias's own group, so a group reached both ways is
  // expanded once.
  std::set<const GroupWithMembers*> expanded;
  const std::function<void(const GroupWithMembers*)> expand = [&](const GroupWithMembers* g) {
    if (!g || !expanded.insert(g).second) return;
    for (const auto& uid : Items(g->MemberUsers)) {
      const types::User* u = UserByUid(uid);
      // A member Uid without a user adds nothing and does not stop the expansion.
      if (!u) continue;
      if (auto a = unicode::TrimSpace(u->Email); !a.empty()) out.emplace(a);
    }
    for (const auto& gid : Items(g->MemberGroups)) expand(GroupByGid(gid));
  };
  if (const types::Redirect* r = RedirectByEmail(alias)) {
    for (const auto& d : Items(r->Destinations)) {
      // A destination is checked against groups' main addresses only. Anything else is kept as
      // written, so one that names another redirect is not followed.
      if (const GroupWithMembers* g = GroupByEmail(d)) {
        expand(g);
      } else {
        out.insert(d);
      }
    }
  }
  // Runs even after a redirect matched, so the results add up; `expand` ignores the null of an
  // alias that is no group.
  expand(GroupByEmail(alias));
  if (const types::User* u = UserByAlternate(alias)) out.insert(u->Email);
  return {out.begin(), out.end()};
}

}  // namespace vesk::plugins::userdb::jsonfile::udb
