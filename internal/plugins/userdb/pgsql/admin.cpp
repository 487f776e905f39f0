// The PostgreSQL directory's administration: users, groups and redirects created, edited,
// deleted and listed, and group members added and removed.

#include <algorithm>
#include <unordered_set>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/ops.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;
using ops::traced;

namespace {

// The record an AnyValue holds a pointer to; "wrong type: %T" with the held type's name (a
// null pointer included) otherwise.
template <typename T>
Result<T*> heldRecord(const AnyValue& value) {
  // The match is exact: a T held by value or a pointer to const T is refused. The caller keeps
  // ownership and must keep the record alive, and changes made through the pointer are changes to
  // the caller's record.
  if (const auto* p = std::any_cast<T*>(&value); p && *p) return *p;
  const std::string held =
      value.has_value() ? common::noerrors::DemangledTypeName(value.type()) : "<nil>";
  return Fail(trace::Errorf("wrong type: {}", held));
}

// Every entry without its U+0020 blanks (other white space stays) and lower-cased; empty and
// repeated entries dropped, the first occurrence kept; sorted byte-wise when asked.
void normaliseList(types::NullableList<std::string>& list, bool sorted) {
  // An absent list stays absent, while a list such as {" ", ""} becomes present and empty.
  if (!list) return;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : *list) {
    std::string noBlanks;
    // Going byte by byte is sound for UTF-8, where the byte of a blank never occurs inside a
    // longer character.
    for (char c : entry) {
      if (c != ' ') noBlanks += c;
    }
    std::string lowered = unicode::ToLower(noBlanks);
    if (lowered.empty() || !seen.insert(lowered).second) continue;
    out.push_back(std::move(lowered));
  }
  if (sorted) std::sort(out.begin(), out.end());
  *list = std::move(out);
}

// Cuts white space at the ends only: "  Team  " becomes "Team", and blanks between words stay.
std::string trimmed(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

// Tests that no owner but the one excluded (by `taken`) holds the main address or an alternate.
template <typename Taken>
Status checkFree(const std::string& email, const types::NullableList<std::string>& alternates,
                 Taken&& taken) {
  // A failed query is kept apart from the answer "held", so a database error is never reported as
  // an address in use.
  auto held = taken(email);
  if (!held) return Fail(trace::Trace(held.error()));
  if (*held) return Fail(trace::Error("Email already exists"));
  // The first alternate in list order that is held decides the message. Callers sort the list
  // beforehand, which makes that choice independent of the order given.
  for (const auto& a : types::Items(alternates)) {
    held = taken(a);
    if (!held) return Fail(trace::Trace(held.error()));
    if (*held) return Fail(trace::Errorf("Email already exists: {}", a));
  }
  return {};
}

std::vector<std::string> ids(std::span<const std::string> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

Status pgsqlUserDB::AddOrEditUser(const Context& ctx, std::string_view sourceId,
                                  const AnyValue& value) {
  auto held = heldRecord<types::User>(value);
  if (!held) return Fail(trace::Trace(held.error()));
  // The record is normalised in place before the tests, so the caller sees the cleaned addresses
  // even when the call is refused.
  types::User& user = **held;
  user.Email = ops::normalised(user.Email);
  normaliseList(user.AlternateEmails, true);
  // Only the test trims the display name, which is stored with its outer blanks. Groups and
  // redirects store a trimmed name instead.
  if (unicode::TrimSpace(user.DisplayName).empty()) {
    return Fail(trace::Error("Empty display name"));
  }
  if (user.Email.empty()) return Fail(trace::Error("Empty email"));

  // An empty Uid means a new user. With one given, the lookup leaves out that user's own rows, or
  // else an edit that keeps its address would be refused.
  const bool editing = !user.Uid.empty();
  // The lookups compare with stored addresses, not within the record. An alternate equal to the
  // new main address passes here and is refused by the database on writing.
  const Status free = checkFree(user.Email, user.AlternateEmails, [&](const std::string& email) {
    return editing ? sql::IsEmailExistExcludeUser(ctx, *pool, sourceId, email, user.Uid)
                   : sql::IsEmailExist(ctx, *pool, sourceId, email);
  });
  // The password is still the given text when this returns, for it is hashed only below. After
  // that the caller's record holds the digest, so passing the same record again for an edit needs
  // the password cleared or set anew.
  if (!free) return Fail(trace::Trace(free.error()));
  // An edit without a password keeps the stored one; a new user always gets a digest, that of
  // the empty text included, which Auth never accepts.
  if (!editing || !user.Password.empty()) user.Password = tools::PasswordHash(user.Password);
  if (editing) return traced(sql::EditUser(ctx, *pool, sourceId, user));
  return traced(sql::CreateUser(ctx, *pool, sourceId, user));
}

Status pgsqlUserDB::AddOrEditGroup(const Context& ctx, std::string_view sourceId,
                                   const AnyValue& value) {
  auto held = heldRecord<types::Group>(value);
  if (!held) return Fail(trace::Trace(held.error()));
  types::Group& group = **held;
  group.Name = trimmed(group.Name);
  group.Email = ops::normalised(group.Email);
  // Sorted as for users, so the alternate named in an error does not depend on the order the
  // caller gave.
  normaliseList(group.AlternateEmails, true);
  if (group.Name.empty()) return Fail(trace::Error("Empty name"));
  if (group.Email.empty()) return Fail(trace::Error("Empty email"));

  const bool editing = !group.Gid.empty();
  const Status free = checkFree(group.Email, group.AlternateEmails, [&](const std::string& email) {
    // Addresses are shared by users, groups and redirects. Leaving out this group's own rows still
    // finds an address that a user holds.
    return editing ? sql::IsEmailExistExcludeGroup(ctx, *pool, sourceId, email, group.Gid)
                   : sql::IsEmailExist(ctx, *pool, sourceId, email);
  });
  if (!free) return Fail(trace::Trace(free.error()));
  if (editing) return traced(sql::EditGroup(ctx, *pool, sourceId, group));
  return traced(sql::CreateGroup(ctx, *pool, sourceId, group));
}

Status pgsqlUserDB::AddOrEditRedirect(const Context& ctx, std::string_view sourceId,
                                      const AnyValue& value) {
  auto held = heldRecord<types::Redirect>(value);
  if (!held) return Fail(trace::Trace(held.error()));
  types::Redirect& redirect = **held;
  redirect.Name = trimmed(redirect.Name);
  redirect.Email = ops::normalised(redirect.Email);
  // Destinations keep the caller's order and are not looked up as taken, since a redirect points
  // at addresses and does not own them.
  normaliseList(redirect.Destinations, false);
  if (redirect.Name.empty()) return Fail(trace::Error("Empty name"));
  if (redirect.Email.empty()) return Fail(trace::Error("Empty email"));
  // Tested after normalising, so a list of blanks is refused like an absent one, and before the
  // address lookup, so this error wins over "Email already exists".
  if (types::Items(redirect.Destinations).empty()) return Fail(trace::Error("Empty destinations"));

  const bool editing = !redirect.Rid.empty();
  // A redirect has no alternates, so only its main address is looked up.
  const Status free = checkFree(redirect.Email, std::nullopt, [&](const std::string& email) {
    return editing ? sql::IsEmailExistExcludeRedirect(ctx, *pool, sourceId, email, redirect.Rid)
                   : sql::IsEmailExist(ctx, *pool, sourceId, email);
  });
  if (!free) return Fail(trace::Trace(free.error()));
  if (editing) return traced(sql::EditRedirect(ctx, *pool, sourceId, redirect));
  return traced(sql::CreateRedirect(ctx, *pool, sourceId, redirect));
}

Status pgsqlUserDB::DeleteUser(const Context& ctx, std::string_view sourceId,
                               std::string_view uid) {
  // An id that no user has is not an error: the call succeeds and changes nothing.
  return traced(sql::DeleteUser(ctx, *pool, sourceId, uid));
}

Status pgsqlUserDB::DeleteGroup(const Context& ctx, std::string_view sourceId,
                                std::string_view gid) {
  return traced(sql::DeleteGroup(ctx, *pool, sourceId, gid));
}

Status pgsqlUserDB::DeleteRedirect(const Context& ctx, std::string_view sourceId,
                                   std::string_view rid) {
  return traced(sql::DeleteRedirect(ctx, *pool, sourceId, rid));
}

Result<AnyValue> pgsqlUserDB::GetUsersList(const Context& ctx, std::string_view sourceId) {
  auto users = sql::GetUsers(ctx, *pool, sourceId);
  if (!users) return Fail(trace::Trace(users.error()));
  // The caller must cast to exactly std::vector<types::User>, held by value. Another type, even a
  // pointer to it, does not match.
  return AnyValue(std::move(*users));
}

Result<AnyValue> pgsqlUserDB::GetGroupsList(const Context& ctx, std::string_view sourceId) {
  auto groups = sql::GetGroups(ctx, *pool, sourceId);
  if (!groups) return Fail(trace::Trace(groups.error()));
  // The entries are types::GroupWithMembers, not the types::Group that AddOrEditGroup takes, so a
  // list entry cannot be passed back as it is.
  return AnyValue(std::move(*groups));
}

Result<AnyValue> pgsqlUserDB::GetRedirectsList(const Context& ctx, std::string_view sourceId) {
  auto redirects = sql::GetRedirects(ctx, *pool, sourceId);
  if (!redirects) return Fail(trace::Trace(redirects.error()));
  // Held as std::vector<types::Redirect>, whose entries are of the type AddOrEditRedirect edits
  // through a pointer.
  return AnyValue(std::move(*redirects));
}

Status pgsqlUserDB::AddUserToGroup(const Context& ctx, std::string_view sourceId,
                                   std::string_view gid, std::span<const std::string> memberUids) {
  // Well-formed ids without a user are skipped and a repeated id counts once, but text that is not
  // a uuid fails the call.
  return traced(sql::AddUsersToGroup(ctx, *pool, sourceId, gid, ids(memberUids)));
}

Status pgsqlUserDB::AddGroupToGroup(const Context& ctx, std::string_view sourceId,
                                    std::string_view gid, std::span<const std::string> memberGids) {
  // Makes the members of the added groups members of this one as well, through the nesting and not
  // as copied rows.
  return traced(sql::AddGroupsToGroup(ctx, *pool, sourceId, gid, ids(memberGids)));
}

Status pgsqlUserDB::RemoveUserFromGroup(const Context& ctx, std::string_view sourceId,
                                        std::string_view gid,
                                        std::span<const std::string> memberUids) {
  // Takes away the membership only, the user itself stays.
  return traced(sql::DeleteUsersFromGroup(ctx, *pool, sourceId, gid, ids(memberUids)));
}

Status pgsqlUserDB::RemoveGroupFromGroup(const Context& ctx, std::string_view sourceId,
                                         std::string_view gid,
                                         std::span<const std::string> memberGids) {
  // An id that is not a member is passed over without an error, so the rest of the list is still
  // removed.
  return traced(sql::DeleteGroupsFromGroup(ctx, *pool, sourceId, gid, ids(memberGids)));
}

}  // namespace vesk::plugins::userdb::pgsql
