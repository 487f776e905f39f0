// The SQL of groups: the groups row and its addresses in emails, and the listing with members.
#include <map>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/readers.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::GroupMemberGroups;
using tables::GroupMemberUsers;
using tables::Groups;

// The name is compared with plain equality, so case and trailing blanks count, and an unknown name
// is the error ErrNoRows rather than an empty result.
Result<std::string> getGroupIDByName(const Context& ctx, Pool& pool, std::string_view name) {
  gq::Stmt s("SELECT ");
  s << Groups.ID << " FROM " << Groups.T << " WHERE " << Eq(Groups.Name, name);
  auto id = detail::OneText(ctx, pool, s);
  if (!id) return Fail(trace::Trace(id.error()));
  return id;
}

// Unlike the lookup by name, this treats "not found" as a normal result. It queries directly
// instead of using OneText, which would make a missing row an error.
Result<std::optional<std::string>> GetGroupIDByEmail(const Context& ctx, Pool& pool, std::string_view email) {
  gq::Stmt s("SELECT ");
  s << Emails.GroupID << " FROM " << Emails.T << " WHERE " << Eq(Emails.Email, email) << " AND " << Emails.Main
    << " IS TRUE";
  auto rows = pool.Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::nullopt;
  // The main address of a user or a redirect does have a row, but its group id is NULL. Reading an
  // optional turns that into the same empty result as an address nobody has.
  auto id = (*rows)[0].At<std::optional<std::string>>(0);
  if (!id) return Fail(trace::Trace(id.error()));
  return *id;
}

Result<std::string> GetGroupEmailByName(const Context& ctx, Registry& registry, std::string_view sourceID,
                                        std::string_view name) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  gq::Stmt s("SELECT ");
  // The join runs from the group to its main address, so both an unknown name and a group without
  // a main address end in ErrNoRows.
  s << Emails.Email << " FROM " << Groups.T << " INNER JOIN " << Emails.T << " ON " << Groups.ID << " = "
    << Emails.GroupID << " WHERE " << Eq(Groups.Name, name) << " AND " << Emails.Main << " IS TRUE";
  auto email = detail::OneText(ctx, **pool, s);
  if (!email) return Fail(trace::Trace(email.error()));
  return email;
}

Result<std::vector<std::string>> GetGroupNames(const Context& ctx, Registry& registry, std::string_view sourceID) {
  gq::Stmt s("SELECT ");
  s << Groups.Name << " FROM " << Groups.T << " ORDER BY " << Groups.Name << " ASC";
  auto names = getSlice<std::string>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

Result<std::vector<std::string>> GetGroupsEmails(const Context& ctx, Registry& registry, std::string_view sourceID) {
  gq::Stmt s("SELECT ");
  // The table holds the addresses of every kind of owner, so the group id has to be tested for
  // NULL to leave only those of groups.
  s << Emails.Email << " FROM " << Emails.T << " WHERE " << Emails.GroupID << " IS NOT NULL AND " << Emails.Main
    << " IS TRUE ORDER BY " << Emails.Email << " ASC";
  auto emails = getSlice<std::string>(ctx, registry, sourceID, s.Text(), s.Params());
  if (!emails) return Fail(trace::Trace(emails.error()));
  return emails;
}

Status CreateGroup(const Context& ctx, Registry& registry, std::string_view sourceID, const types::Group& group) {
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    // The id comes from the database through RETURNING; a Gid set in `group` is not used.
    gq::Stmt s("INSERT INTO ");
    s << dt::TabName(Groups.T) << " (" << dt::ColName(Groups.Name) << ") VALUES (";
    s.Arg(group.Name) << ") RETURNING " << dt::ColName(Groups.ID);
    auto id = detail::OneText(ctx, tx, s);
    if (!id) return Fail(trace::Trace(id.error()));
    // The addresses need the new id and so come second. If one of them is taken, the error rolls
    // back the groups row inserted just before.
    if (auto st = detail::InsertEmails(ctx, tx, Emails.GroupID, *id, &group.Email, types::Items(group.AlternateEmails));
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status EditGroup(const Context& ctx, Registry& registry, std::string_view sourceID, const types::Group& group) {
  return detail::InSourceTx(ctx, registry, sourceID, [&](pgdb::Tx& tx) -> Status {
    // Reading the stored name first does two things: an unknown id stops the edit with ErrNoRows
    // before any write, and the name is there to compare with the wanted one.
    gq::Stmt read("SELECT ");
    read << Groups.Name << " FROM " << Groups.T << " WHERE " << Eq(Groups.ID, group.Gid);
    auto name = detail::OneText(ctx, tx, read);
    if (!name) return Fail(trace::Trace(name.error()));
    detail::RowChanges changes;
    // Only a new name counts as a change of the row. When just the addresses differ, `changes`
    // stays empty, Apply sends nothing and updated_at keeps its value.
    if (group.Name != *name) changes.Set(Groups.Name, group.Name);
    if (auto st = changes.Apply(ctx, tx, Groups.T, Groups.UpdatedAt, Groups.ID, group.Gid); !st) {
      return Fail(trace::Trace(st.error()));
    }
    // Shares the transaction with the rename, so an address conflict also takes back the new name.
    // The last argument keeps the delete of alternates off standard output.
    if (auto st = detail::EditEmails(ctx, tx, Emails.GroupID, group.Gid, group.Email,
                                     types::Items(group.AlternateEmails), false);
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

// Sends one delete for the groups row; its addresses and memberships have no statement here, and
// the listing test shows them gone afterwards. Deleting an id that does not exist succeeds.
Status DeleteGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID) {
  if (auto st = detail::DeleteByID(ctx, registry, sourceID, Groups.T, Groups.ID, groupID); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Assembles the listing from four statements however many groups there are: the groups with their
// main addresses, then alternates, member users and member groups for all ids at once. The later
// results are sorted into the records through a map by group id.
Result<std::vector<types::GroupWithMembers>> GetGroups(const Context& ctx, Registry& registry,
                                                       std::string_view sourceID) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  gq::Stmt list("SELECT ");
  // The inner join with the main address means that a group without one is not listed. The order
  // by address set here is the order of the result, since the later steps only fill in records.
  list << Groups.ID << ", " << Groups.Name << ", " << Emails.Email << " FROM " << Emails.T << " INNER JOIN "
       << Groups.T << " ON " << Emails.GroupID << " = " << Groups.ID << " WHERE " << Emails.Main
       << " IS TRUE ORDER BY " << Emails.Email << " ASC";
  auto groups = pgpool::Struct<types::Group>(**pool).Query(ctx, list.Text(), list.Params());
  if (!groups) return Fail(trace::Trace(groups.error()));
  std::vector<types::GroupWithMembers> out;
  out.reserve(groups->size());
  for (auto& g : *groups) {
    types::GroupWithMembers m;
    static_cast<types::Group&>(m) = std::move(g);
    // The three lists start as present but empty, so a group without members reports an empty list
    // instead of no value. `appendTo` also depends on this, as it pushes through the optional
    // without checking it.
    m.AlternateEmails.emplace();
    m.MemberGroups.emplace();
    m.MemberUsers.emplace();
    out.push_back(std::move(m));
  }
  std::map<std::string, types::GroupWithMembers*> byID;
  std::vector<std::string> ids;
  // The map keeps pointers into `out`, so from here on `out` must not grow, shrink or be sorted.
  // The loop variable has to be a reference, or the pointers would refer to a temporary copy.
  for (auto& g : out) {
    byID[g.Gid] = &g;
    ids.push_back(g.Gid);
  }
  // No groups means nothing to fill, so the three further statements are skipped.
  if (ids.empty()) return out;

  // Each walk reads (group id, value) rows and hands the value to the group's record.
  const auto walk = [&](const gq::Stmt& s, auto&& apply) -> Status {
    return (*pool)->EachRow(ctx, s.Text(), s.Params(), [&](const pgdb::Row& row) -> Status {
      auto id = row.At<std::string>(0);
      if (!id) return Fail(id.error());
      const auto it = byID.find(*id);
      // The statements ask only for ids taken from the map, so this is a guard: a row with another
      // id is passed over without an error.
      if (it == byID.end()) return {};
      return apply(row, *it->second);
    });
  };

  // Each group gets its complete list in one call, so the list is replaced rather than appended
  // to. Groups that are not called keep the empty list set above.
  const Status filled =
      detail::EachOwnersAlternates(ctx, **pool, Emails.GroupID, ids, [&](const std::string& id, std::vector<std::string> emails) {
        if (const auto it = byID.find(id); it != byID.end()) it->second->AlternateEmails = std::move(emails);
      });
  if (!filled) return Fail(trace::Trace(filled.error()));

  // Takes a pointer to the list to fill, so the same row handling serves users and groups. Rows
  // (outer, u1) and (outer, u2) leave both user ids in the record of `outer`.
  const auto appendTo = [](auto member) {
    return [member](const pgdb::Row& row, types::GroupWithMembers& g) -> Status {
      auto id = row.At<std::string>(1);
      if (!id) return Fail(id.error());
      (g.*member)->push_back(std::move(*id));
      return {};
    };
  };
  gq::Stmt users("SELECT ");
  users << GroupMemberUsers.GroupID << ", " << GroupMemberUsers.MemberUserID << " FROM " << GroupMemberUsers.T
        << " WHERE " << GroupMemberUsers.GroupID << " = " << dt::AnyUUID(ids);
  if (auto st = walk(users, appendTo(&types::GroupWithMembers::MemberUsers)); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // Only direct members are read; the members of a member group appear in that group's own record
  // and not in this one.
  gq::Stmt subgroups("SELECT ");
  subgroups << GroupMemberGroups.GroupID << ", " << GroupMemberGroups.MemberGroupID << " FROM "
            << GroupMemberGroups.T << " WHERE " << GroupMemberGroups.GroupID << " = " << dt::AnyUUID(ids);
  if (auto st = walk(subgroups, appendTo(&types::GroupWithMembers::MemberGroups)); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return out;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
