// The JSON-file directory's editing operations: users, groups and redirects created, changed and
// deleted, and group membership. Each holds the source's lock from its load to the end of its
// save, so edits of one source never lose each other.

#include <algorithm>
#include <any>

#include "internal/common/helpers/message_id.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"

namespace vesk::plugins::userdb::jsonfile {

namespace trace = common::trace;
namespace helpers = common::helpers;
using types::GroupWithMembers;
using udb::LoadedJson;

namespace {

// The record an add-or-edit operation works on: the pointer the value holds, or null when it
// holds anything else.
template <typename T>
T* Record(const AnyValue& value) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The match is exact:
  // a T held by value or a const T* does not count. A held null pointer also ends as null, so the
  // callers' one test covers both cases.
  T* const* p = std::any_cast<T*>(&value);
  return p ? *p : nullptr;
}

// Only tests: the text itself is not trimmed, so a name with outer spaces passes and is stored
// with them.
bool Blank(std::string_view s) { return common::helpers::unicode::TrimSpace(s).empty(); }

// The cleaned form of a list; an absent list stays absent.
void Clean(types::NullableList<std::string>& list) {
  if (list) list = helpers::StringSliceNoSpaces(*list);
}

// Runs `edit` on the source loaded under its lock and saves when it succeeds. `edit` answers
// whether there is anything to save.
template <typename Edit>
Status Edited(const Context& ctx, std::string_view sourceId, Edit&& edit) {
  // The lock object lives until the function returns, so it still covers SaveDB, and every check
  // that edit makes stays true until the data is written.
  const udb::SourceLock lock = udb::jsonDBLock(sourceId);
  auto l = udb::LoadJsonDB(ctx, sdbPluginRoot, sourceId, lock);
  if (!l) return Fail(trace::Trace(l.error()));
  Result<bool> changed = edit(*l);
  // Passed on without another Trace, as the edits in this file build their errors with
  // trace::Error. Returning here also means that nothing a failed edit changed gets saved.
  if (!changed) return Fail(changed.error());
  // False is success without a write, as when the record to delete is not there.
  if (!*changed) return {};
  if (auto s = l->SaveDB(ctx, lock); !s) return Fail(trace::Trace(s.error()));
  return {};
}

// A found object is a clash unless it is the edited one itself.
template <typename T, typename Id>
bool Other(const T* found, Id id, const std::string& editedId) {
  // An empty editedId means a new record, so any hit is a clash. When "u1" is edited, a hit on
  // "u1" passes and one on "u2" clashes. Id is a separate template parameter so that a member of
  // Group also works on a found GroupWithMembers.
  return found && (editedId.empty() || found->*id != editedId);
}

template <typename T>
T& At(types::NullableList<T>& list, int64_t idx) {
  // The list must be present and idx within it; callers rule out a negative idx first. The
  // reference goes stale once the list grows or shrinks.
  return (*list)[static_cast<size_t>(idx)];
}

template <typename T>
void Append(types::NullableList<T>& list, T value) {
  // An absent list has to come into being before the first entry can be added.
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

template <typename T>
void EraseAt(types::NullableList<T>& list, int64_t idx) {
  // Later entries move down by one, so indexes and references taken earlier at or after idx no
  // longer hold.
  list->erase(list->begin() + idx);
}

// Removes every entry equal to one of `ids`; an absent list stays absent.
void RemoveAll(types::NullableList<std::string>& list, std::span<const std::string> ids) {
  if (!list) return;
  // Ids that are not in the list are ignored. A list that loses its last entry stays present and
  // empty, which is not the same as absent.
  std::erase_if(*list, [&](const std::string& e) {
    return std::find(ids.begin(), ids.end(), e) != ids.end();
  });
}

// Appends `ids` and keeps the first occurrence of each entry, in order.
void AddUnique(types::NullableList<std::string>& list, std::span<const std::string> ids) {
  // Without this test, adding nothing would turn an absent list into an empty one.
  if (!list && ids.empty()) return;
  std::vector<std::string> out;
  // Entries already stored are filtered too: [a, b, a] with [b, c] added becomes [a, b, c].
  for (const auto& e : types::Items(list)) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  for (const auto& e : ids) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  list = std::move(out);
}

// The group with exactly that Gid, or "Group not found".
Result<GroupWithMembers*> GroupToChange(LoadedJson& l, std::string_view gid) {
  const int64_t idx = l.GroupIdxByGid(gid);
  if (idx < 0) return Fail(trace::Error("Group not found"));
  // Points into the loaded data, so changes through it are what SaveDB writes; it holds only while
  // Groups keeps its size.
  return &At(l.DB.Groups, idx);
}

using MemberList = types::NullableList<std::string> GroupWithMembers::*;

// The member pointer picks MemberUsers or MemberGroups, so one body serves all four membership
// operations. Only the group is looked up; the ids are taken as given.
Status ChangeMembers(const Context& ctx, std::string_view sourceId, std::string_view gid,
                     std::span<const std::string> ids, MemberList list, bool add) {
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    auto g = GroupToChange(l, gid);
    if (!g) return Fail(g.error());
    if (add) {
      AddUnique((*g)->*list, ids);
    } else {
      RemoveAll((*g)->*list, ids);
    }
    // True even when the list ends up as it was, so a known group always leads to a save.
    return true;
  });
}

// The alternate-address checks of a user record, in order; the first clash's message.
Status CheckUserAlternates(const LoadedJson& l, const types::User& u) {
  // The two user lookups go through Other, so a user can be saved again with the alternates it
  // already has. Redirect and group hits always clash, because the edited record is neither.
  for (const auto& alt : types::Items(u.AlternateEmails)) {
    if (Other(l.UserByAlternate(alt), &types::User::Uid, u.Uid)) {
      return Fail(trace::Error("Alternate email already exists as another user alternate email"));
    }
    if (Other(l.UserByEmail(alt), &types::User::Uid, u.Uid)) {
      return Fail(trace::Error("Alternate email already exists as another user email"));
    }
    if (l.RedirectByEmail(alt)) {
      return Fail(trace::Error("Alternate email already exists as redirect email"));
    }
    if (l.GroupByEmail(alt)) {
      return Fail(trace::Error("Alternate email already exists as group email"));
    }
    if (l.GroupByAlternate(alt)) {
      return Fail(trace::Error("Alternate email already exists as group alternate email"));
    }
  }
  return {};
}

// The record is not const because its alternates are cleaned in place, which the caller sees. The
// first failed check decides the message, so the order of the checks is visible outside.
Status CheckUser(const LoadedJson& l, types::User& u) {
  if (Blank(u.DisplayName)) return Fail(trace::Error("Empty display name"));
  if (Blank(u.Email)) return Fail(trace::Error("Empty email"));
  if (Other(l.UserByEmail(u.Email), &types::User::Uid, u.Uid)) {
    return Fail(trace::Error("Email already exists"));
  }
  if (Other(l.UserByAlternate(u.Email), &types::User::Uid, u.Uid)) {
    return Fail(trace::Error("Email already exists as another user alternate email"));
  }
  if (l.GroupByEmail(u.Email)) return Fail(trace::Error("Email already exists as group email"));
  if (l.GroupByAlternate(u.Email)) {
    return Fail(trace::Error("Email already exists as group alternate email"));
  }
  if (l.RedirectByEmail(u.Email)) {
    return Fail(trace::Error("Email already exists as redirect email"));
  }
  // Cleaned before the lookups, so that the addresses compared are the ones that will be stored.
  Clean(u.AlternateEmails);
  return CheckUserAlternates(l, u);
}

// User and redirect hits always clash here, since the edited record is a group. The lookup among
// group alternates goes through Other, so a group may keep its own.
Status CheckGroupAlternates(const LoadedJson& l, const types::Group& g) {
  for (const auto& alt : types::Items(g.AlternateEmails)) {
    if (l.UserByAlternate(alt)) {
      return Fail(trace::Error("Alternate email already exists as another user alternate email"));
    }
    if (l.UserByEmail(alt)) {
      return Fail(trace::Error("Alternate email already exists as another user email"));
    }
    if (l.RedirectByEmail(alt)) {
      return Fail(trace::Error("Alternate email already exists as redirect email"));
    }
    if (l.GroupByEmail(alt)) {
      return Fail(trace::Error("Alternate email already exists as group email"));
    }
    if (Other(l.GroupByAlternate(alt), &types::Group::Gid, g.Gid)) {
      return Fail(trace::Error("Alternate email already exists as group alternate email"));
    }
  }
  return {};
}

Status CheckGroup(const LoadedJson& l, types::Group& g) {
  if (Blank(g.Name)) return Fail(trace::Error("Empty name"));
  if (Blank(g.Email)) return Fail(trace::Error("Empty email"));
  // Group names must be unique within the source, while CheckUser makes no such demand on display
  // names.
  if (Other(l.GroupByName(g.Name), &types::Group::Gid, g.Gid)) {
    return Fail(trace::Error("Name already exists"));
  }
  if (Other(l.GroupByEmail(g.Email), &types::Group::Gid, g.Gid)) {
    return Fail(trace::Error("Email already exists"));
  }
  // The text is the same as for a clash with another group, so the message does not tell the two
  // apart.
  if (l.UserByEmail(g.Email)) return Fail(trace::Error("Email already exists"));
  if (l.UserByAlternate(g.Email)) {
    return Fail(trace::Error("Email already exists as another user alternate email"));
  }
  if (l.RedirectByEmail(g.Email)) {
    return Fail(trace::Error("Email already exists as redirect email"));
  }
  if (Other(l.GroupByAlternate(g.Email), &types::Group::Gid, g.Gid)) {
    return Fail(trace::Error("Email already exists as another group alternate email"));
  }
  Clean(g.AlternateEmails);
  return CheckGroupAlternates(l, g);
}

Status CheckRedirect(const LoadedJson& l, types::Redirect& r) {
  if (Blank(r.Name)) return Fail(trace::Error("Empty name"));
  if (Blank(r.Email)) return Fail(trace::Error("Empty email"));
  // Cleaned first, so that the emptiness test judges the list that would be stored.
  Clean(r.Destinations);
  if (types::Items(r.Destinations).empty()) return Fail(trace::Error("Empty destinations"));
  if (l.UserByEmail(r.Email)) return Fail(trace::Error("Email already exists"));
  if (l.UserByAlternate(r.Email)) {
    return Fail(trace::Error("Email already exists as another user alternate email"));
  }
  if (l.GroupByEmail(r.Email)) return Fail(trace::Error("Email already exists as group email"));
  if (l.GroupByAlternate(r.Email)) {
    return Fail(trace::Error("Email already exists as group alternate email"));
  }
  // The only lookup that can find the edited record itself, hence the only one that goes through
  // Other.
  if (Other(l.RedirectByEmail(r.Email), &types::Redirect::Rid, r.Rid)) {
    return Fail(trace::Error("Email already exists as redirect email"));
  }
  return {};
}

}  // namespace

// An empty Uid creates a user, any other edits that one. The value must hold a pointer, as the
// caller's record is changed on the way.
Status jsonUserDB::AddOrEditUser(const Context& ctx, std::string_view sourceId,
                                 const AnyValue& user) {
  types::User* u = Record<types::User>(user);
  if (!u) return Fail(trace::Error("wrong type"));
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    // Checking under the lock keeps two simultaneous adds of one address from both passing.
    if (auto s = CheckUser(l, *u); !s) return Fail(s.error());
    if (!u->Uid.empty()) {
      const int64_t idx = l.UserIdxByUid(u->Uid);
      // Reached only after the checks, so an unknown Uid with a clashing address reports the clash
      // instead.
      if (idx < 0) return Fail(trace::Error("User not found"));
      types::User& stored = At(l.DB.Users, idx);
      // Copied field by field, not as a whole, so that the stored password is replaced only when a
      // new one is given.
      stored.Email = u->Email;
      stored.DisplayName = u->DisplayName;
      stored.AlternateEmails = u->AlternateEmails;
      stored.Quota = u->Quota;
      // An empty password means "unchanged": the stored digest stays.
      if (!u->Password.empty()) stored.Password = udb::PasswordDigest(u->Password);
      return true;
    }
    // Written into the caller's record, which is how the caller learns the new id.
    u->Uid = helpers::NewUUIDHex();
    // Replaced before the copy below is appended, so the list receives the digest and not the
    // password.
    u->Password = udb::PasswordDigest(u->Password);
    Append(l.DB.Users, *u);
    return true;
  });
}

Status jsonUserDB::AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                                  const AnyValue& group) {
  types::Group* g = Record<types::Group>(group);
  if (!g) return Fail(trace::Error("wrong type"));
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    if (auto s = CheckGroup(l, *g); !s) return Fail(s.error());
    if (!g->Gid.empty()) {
      const int64_t idx = l.GroupIdxByGid(g->Gid);
      if (idx < 0) return Fail(trace::Error("Group not found"));
      // The record is a plain Group without members, so an edit leaves both member lists as they
      // are.
      GroupWithMembers& stored = At(l.DB.Groups, idx);
      stored.Email = g->Email;
      stored.Name = g->Name;
      stored.AlternateEmails = g->AlternateEmails;
      return true;
    }
    g->Gid = helpers::NewUUIDHex();
    GroupWithMembers created;
    // Assigning through the base reference fills only the Group part; the member lists keep their
    // initial state.
    static_cast<types::Group&>(created) = *g;
    Append(l.DB.Groups, std::move(created));
    return true;
  });
}

Status jsonUserDB::AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                                     const AnyValue& redirect) {
  types::Redirect* r = Record<types::Redirect>(redirect);
  if (!r) return Fail(trace::Error("wrong type"));
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    if (auto s = CheckRedirect(l, *r); !s) return Fail(s.error());
    if (!r->Rid.empty()) {
      const int64_t idx = l.RedirectIdxByRid(r->Rid);
      if (idx < 0) return Fail(trace::Error("Redirect not found"));
      types::Redirect& stored = At(l.DB.Redirects, idx);
      stored.Email = r->Email;
      stored.Name = r->Name;
      // The cleaned list replaces the old one as a whole; nothing is merged.
      stored.Destinations = r->Destinations;
      return true;
    }
    r->Rid = helpers::NewUUIDHex();
    Append(l.DB.Redirects, *r);
    return true;
  });
}

Status jsonUserDB::DeleteUser(const Context& ctx, std::string_view sourceId,
                              std::string_view uid) {
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    const int64_t idx = l.UserIdxByUid(uid);
    // An unknown uid is no error, so a delete can be repeated; nothing is written then.
    if (idx < 0) return false;
    const std::string id(uid);
    if (l.DB.Groups) {
      // The user leaves the member lists first, so no group in the saved data still names it. The
      // span wraps the one id without building a vector.
      for (auto& g : *l.DB.Groups) RemoveAll(g.MemberUsers, std::span(&id, 1));
    }
    EraseAt(l.DB.Users, idx);
    return true;
  });
}

Status jsonUserDB::DeleteGroup(const Context& ctx, std::string_view sourceId,
                               std::string_view gid) {
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    const int64_t idx = l.GroupIdxByGid(gid);
    if (idx < 0) return false;
    const std::string id(gid);
    // No test for an absent list is needed, unlike in DeleteUser: an index of 0 or more proves
    // that Groups is there. The loop ends before EraseAt, which would upset its iterators.
    for (auto& g : *l.DB.Groups) RemoveAll(g.MemberGroups, std::span(&id, 1));
    EraseAt(l.DB.Groups, idx);
    return true;
  });
}

Status jsonUserDB::DeleteRedirect(const Context& ctx, std::string_view sourceId,
                                  std::string_view rid) {
  // No member list is searched here, as groups list users and groups but not redirects.
  return Edited(ctx, sourceId, [&](LoadedJson& l) -> Result<bool> {
    const int64_t idx = l.RedirectIdxByRid(rid);
    if (idx < 0) return false;
    EraseAt(l.DB.Redirects, idx);
    return true;
  });
}

// Uids that are already members are skipped without an error, so the same call can be repeated.
Status jsonUserDB::AddUserToGroup(const Context& ctx, std::string_view sourceId,
                                  std::string_view gid, std::span<const std::string> memberUids) {
  return ChangeMembers(ctx, sourceId, gid, memberUids, &GroupWithMembers::MemberUsers, true);
}

Status jsonUserDB::AddGroupToGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view gid, std::span<const std::string> memberGids) {
  return ChangeMembers(ctx, sourceId, gid, memberGids, &GroupWithMembers::MemberGroups, true);
}

// An unknown group is an error here, unlike in the delete operations, while uids that are not
// members are ignored.
Status jsonUserDB::RemoveUserFromGroup(const Context& ctx, std::string_view sourceId,
                                       std::string_view gid,
                                       std::span<const std::string> memberUids) {
  return ChangeMembers(ctx, sourceId, gid, memberUids, &GroupWithMembers::MemberUsers, false);
}

// Only this group's own list changes; the removed groups themselves and their members stay.
Status jsonUserDB::RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId,
                                        std::string_view gid,
                                        std::span<const std::string> memberGids) {
  return ChangeMembers(ctx, sourceId, gid, memberGids, &GroupWithMembers::MemberGroups, false);
}

}  // namespace vesk::plugins::userdb::jsonfile
