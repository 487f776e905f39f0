// The SQL of group memberships: direct members, containing groups, the nested membership test,
// and adding and removing members.
#include <set>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::GroupMemberGroups;
using tables::GroupMemberUsers;
using tables::Groups;
using tables::Users;

namespace {

// The groups directly holding a member: `link` joined to groups, where `member` is the id.
Result<std::vector<structs::GroupIDName>> containers(const Context& ctx, Pool& pool, const gq::Table& link,
                                                     const gq::Col& linkGroup, const gq::Col& member,
                                                     std::string_view id) {
  // The three link arguments must belong together: `linkGroup` and `member` have to be columns of
  // `link`, because the join and the filter both refer to it. Only one level is read, so a group
  // that holds the member through another group is not listed. Ordering by name gives callers a
  // stable list, and a member held by no group gives an empty one.
  gq::Stmt s("SELECT ");
  s << Groups.ID << ", " << Groups.Name << " FROM " << link << " INNER JOIN " << Groups.T << " ON " << linkGroup
    << " = " << Groups.ID << " WHERE " << Eq(member, id) << " ORDER BY " << Groups.Name << " ASC";
  auto groups = pgpool::Struct<structs::GroupIDName>(pool).Query(ctx, s.Text(), s.Params());
  if (!groups) return Fail(trace::Trace(groups.error()));
  return groups;
}

// Adds the members among `ids` that exist in `kind` (a user or group table's id column) to the
// group through `link`; existing pairs are kept.
Status addMembers(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                  const std::vector<std::string>& ids, const gq::Table& kindTable, const gq::Col& kindID,
                  const gq::Table& link, const gq::Col& linkGroup, const gq::Col& linkMember) {
  // The id filter and the insert run on the pool taken here, so a source that cannot be resolved
  // fails before any SQL is built.
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  gq::Stmt existing("SELECT ");
  // Reading the ids back from their own table drops unknown ones, and an id repeated in `ids`
  // comes back once, since a row matches ANY once however often its value is listed. For {u1,
  // missing} only u1 goes on to the insert.
  existing << kindID << " FROM " << kindTable << " WHERE " << kindID << " = " << dt::AnyUUID(ids);
  auto kept = pgpool::Slice<std::string>(**pool).Query(ctx, existing.Text(), existing.Params());
  if (!kept) return Fail(trace::Trace(kept.error()));
  // VALUES needs at least one row, so an empty list has to stop here. It also means that a
  // nonexistent `groupID` goes unnoticed when no member id survives the filter; otherwise the
  // insert's foreign key refuses it.
  if (kept->empty()) return {};
  gq::Stmt insert("INSERT INTO ");
  insert << dt::TabName(link) << " (" << dt::ColName(linkGroup) << ", " << dt::ColName(linkMember) << ") VALUES ";
  for (size_t i = 0; i < kept->size(); ++i) {
    if (i > 0) insert << ", ";
    // Each row binds the group id again next to its member, so two kept ids produce two pairs and
    // four parameters.
    insert << "(";
    insert.Arg(std::string(groupID)) << ", ";
    insert.Arg((*kept)[i]) << ")";
  }
  // A pair already in the link table is skipped instead of failing the whole insert, so repeating
  // a call succeeds and still adds the pairs that are new.
  insert << " ON CONFLICT DO NOTHING";
  if (auto r = (*pool)->Exec(ctx, insert.Text(), insert.Params()); !r) return Fail(trace::Trace(r.error()));
  return {};
}

// Removes the direct links between the group and `ids` in a single statement. Ids that are not
// members match no row, so they, like an empty list, still give success. A member also reachable
// through a nested group stays an indirect member.
Status deleteMembers(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                     const std::vector<std::string>& ids, const gq::Table& link, const gq::Col& linkGroup,
                     const gq::Col& linkMember) {
  gq::Stmt s("DELETE FROM ");
  s << dt::TabName(link) << " WHERE " << Eq(dt::DC(linkGroup), groupID) << " AND " << dt::DC(linkMember) << " = "
    << dt::AnyUUID(ids);
  if (auto st = detail::ExecOnSource(ctx, registry, sourceID, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

// Reads direct members only, users and groups by separate queries, in whatever order the database
// returns them. An unknown group is not an error: both lists come back empty. IsMemberOfGroup
// calls this once for every group it visits.
Result<MemberIDs> GetGroupMemberIDs(const Context& ctx, Pool& pool, std::string_view groupID) {
  MemberIDs out;
  gq::Stmt users("SELECT ");
  users << GroupMemberUsers.MemberUserID << " FROM " << GroupMemberUsers.T << " WHERE "
        << Eq(GroupMemberUsers.GroupID, groupID);
  auto u = pgpool::Slice<std::string>(pool).Query(ctx, users.Text(), users.Params());
  if (!u) return Fail(trace::Trace(u.error()));
  out.Users = std::move(*u);
  gq::Stmt groups("SELECT ");
  groups << GroupMemberGroups.MemberGroupID << " FROM " << GroupMemberGroups.T << " WHERE "
         << Eq(GroupMemberGroups.GroupID, groupID);
  auto g = pgpool::Slice<std::string>(pool).Query(ctx, groups.Text(), groups.Params());
  if (!g) return Fail(trace::Trace(g.error()));
  out.Groups = std::move(*g);
  return out;
}

// Looks one level up from a member group through the group-to-group link table; the result is
// sorted by name.
Result<std::vector<structs::GroupIDName>> GetGroupsContainsMemberGroupID(const Context& ctx, Pool& pool,
                                                                         std::string_view groupID) {
  auto groups = containers(ctx, pool, GroupMemberGroups.T, GroupMemberGroups.GroupID, GroupMemberGroups.MemberGroupID,
                           groupID);
  if (!groups) return Fail(trace::Trace(groups.error()));
  return groups;
}

// The same one-level lookup for a user, through the user link table. Groups that hold the user
// only by nesting come from GetGroupNamesHoldingUserID.
Result<std::vector<structs::GroupIDName>> GetGroupsContainsMemberUserID(const Context& ctx, Pool& pool,
                                                                        std::string_view userID) {
  auto groups =
      containers(ctx, pool, GroupMemberUsers.T, GroupMemberUsers.GroupID, GroupMemberUsers.MemberUserID, userID);
  if (!groups) return Fail(trace::Trace(groups.error()));
  return groups;
}

// Climbs from the user's direct groups to every group containing them, inside one recursive query.
// UNION drops group ids already found, so the climb ends even when groups contain each other: with
// top > mid > low > user and low > top, it finds low, mid, top, then low again, which adds
// nothing. Names come back in no set order, and a user in no group gives an empty list.
Result<std::vector<std::string>> GetGroupNamesHoldingUserID(const Context& ctx, Pool& pool, std::string_view userID) {
  gq::Stmt s("WITH RECURSIVE up(gid) AS (SELECT ");
  s << GroupMemberUsers.GroupID << " FROM " << GroupMemberUsers.T << " WHERE " << Eq(GroupMemberUsers.MemberUserID, userID)
    << " UNION SELECT " << GroupMemberGroups.GroupID << " FROM " << GroupMemberGroups.T << " INNER JOIN up ON "
    << GroupMemberGroups.MemberGroupID << " = up.gid) SELECT " << Groups.Name << " FROM up INNER JOIN " << Groups.T
    << " ON " << Groups.ID << " = up.gid";
  auto names = pgpool::Slice<std::string>(pool).Query(ctx, s.Text(), s.Params());
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

// Picks the candidates that are main addresses of groups and collects the main addresses of all
// users below them. Candidates that match no group are left out of the result. Nested groups
// contribute their users but not their own addresses, since GroupEmails is filled from `start`
// alone. A user held by two groups of the walk appears twice in MemberEmails, because the last
// step joins without removing duplicates.
Result<GroupExpansion> ExpandGroupEmails(const Context& ctx, Pool& pool, const std::vector<std::string>& candidates) {
  // UNION (not UNION ALL) keeps each group once in the walk, which ends cycles. The first column
  // tells the two kinds of row apart; a member without a main address comes as a NULL address.
  gq::Stmt s("WITH RECURSIVE start(gid, email) AS (SELECT ");
  s << Emails.GroupID << ", " << Emails.Email << " FROM " << Emails.T << " WHERE " << Emails.Email << " = ANY(";
  // The candidates travel as one array parameter, so the statement text stays the same for any
  // number of them, and an empty list simply matches nothing.
  s.Arg(pgdb::Param::TextArray(candidates)) << "::text[]) AND " << Emails.Main << " IS TRUE AND " << Emails.GroupID
                                            << " IS NOT NULL), tree(gid) AS (SELECT gid FROM start UNION SELECT "
                                            << GroupMemberGroups.MemberGroupID << " FROM " << GroupMemberGroups.T
                                            << " INNER JOIN tree ON " << GroupMemberGroups.GroupID
                                            << " = tree.gid) SELECT true, email FROM start UNION ALL SELECT false, "
                                            << Emails.Email << " FROM tree INNER JOIN " << GroupMemberUsers.T << " ON "
                                            << GroupMemberUsers.GroupID << " = tree.gid LEFT JOIN " << Emails.T
                                            << " ON " << Emails.UserID << " = " << GroupMemberUsers.MemberUserID
                                            << " AND " << Emails.Main << " IS TRUE";
  auto rows = pool.Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  GroupExpansion out;
  for (const pgdb::Row row : *rows) {
    // Columns are read by position, so 0 and 1 must stay in step with the select lists of both
    // UNION ALL branches.
    auto isGroup = row.At<bool>(0);
    if (!isGroup) return Fail(trace::Trace(isGroup.error()));
    auto email = row.At<std::optional<std::string>>(1);
    if (!email) return Fail(trace::Trace(email.error()));
    // One member without a main address fails the whole expansion, so a caller never gets a list
    // with that member silently missing. The LEFT JOIN is what lets such a member show up here; an
    // inner join would drop it.
    if (!*email) return Fail(trace::Trace(pgdb::ErrNoRows));
    (*isGroup ? out.GroupEmails : out.MemberEmails).push_back(std::move(**email));
  }
  return out;
}

// Resolves the address to a user and the name to a group, then searches downwards from the group
// until the user turns up. An address that names no user gives false, while an unknown group name
// is a failure carrying ErrNoRows.
Result<bool> IsMemberOfGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                             std::string_view email, std::string_view group) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto userID = GetUserIDByEmail(ctx, **pool, email);
  if (!userID) return Fail(trace::Trace(userID.error()));
  auto groupID = getGroupIDByName(ctx, **pool, group);
  if (!groupID) return Fail(trace::Trace(groupID.error()));

  // Depth first, member groups in the order read; one visited set for the whole search, so that
  // a group reached twice or through a cycle is searched once.
  std::set<std::string> visited;
  // The stack starts with the asked group itself, so its direct users are checked before any
  // nested group.
  std::vector<std::string> pending{*groupID};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    // A group can be pushed twice before it is first searched, when two groups hold it, so the
    // check on popping is the one that guarantees a single search. The check before pushing only
    // keeps the stack short.
    if (!visited.insert(current).second) continue;
    auto members = GetGroupMemberIDs(ctx, **pool, current);
    if (!members) return Fail(trace::Trace(members.error()));
    for (const auto& u : members->Users) {
      // An address without a user leaves `userID` empty, and the guard keeps that from ever
      // counting as a match.
      if (!userID->empty() && u == *userID) return true;
    }
    // The last group pushed is popped first, so pushing in reverse makes the first group read the
    // next one searched.
    for (auto it = members->Groups.rbegin(); it != members->Groups.rend(); ++it) {
      if (!visited.contains(*it)) pending.push_back(*it);
    }
  }
  return false;
}

// Accepts a group as its own member and links that close a cycle; nothing here checks for them.
// The functions that walk nested groups therefore have to end on cycles themselves.
Status AddGroupsToGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                        const std::vector<std::string>& memberGroupIDs) {
  if (auto st = addMembers(ctx, registry, sourceID, groupID, memberGroupIDs, Groups.T, Groups.ID, GroupMemberGroups.T,
                           GroupMemberGroups.GroupID, GroupMemberGroups.MemberGroupID);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Takes ids from the users table only, so a group's id in the list is dropped like an unknown one.
Status AddUsersToGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                       const std::vector<std::string>& memberUserIDs) {
  if (auto st = addMembers(ctx, registry, sourceID, groupID, memberUserIDs, Users.T, Users.ID, GroupMemberUsers.T,
                           GroupMemberUsers.GroupID, GroupMemberUsers.MemberUserID);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Cuts direct group-to-group links; the member groups themselves and their own members are
// untouched.
Status DeleteGroupsFromGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                             std::string_view groupID, const std::vector<std::string>& memberGroupIDs) {
  if (auto st = deleteMembers(ctx, registry, sourceID, groupID, memberGroupIDs, GroupMemberGroups.T,
                              GroupMemberGroups.GroupID, GroupMemberGroups.MemberGroupID);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Cuts the direct user links only and leaves the user rows in place.
Status DeleteUsersFromGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                            std::string_view groupID, const std::vector<std::string>& memberUserIDs) {
  if (auto st = deleteMembers(ctx, registry, sourceID, groupID, memberUserIDs, GroupMemberUsers.T,
                              GroupMemberUsers.GroupID, GroupMemberUsers.MemberUserID);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql::sql
