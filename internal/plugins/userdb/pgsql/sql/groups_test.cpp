// The SQL of groups against a migrated test database; what landed is read back with plain SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql_fixture_test.hpp"

namespace vesk::plugins::userdb::pgsql::sql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

// Both helpers read the tables with their own SQL, so a mistake in the tested statements cannot
// hide itself.
class GroupsTest : public SqlTest {
protected:
  std::string groupRow(const std::string& id) {
    // The second part tells whether updated_at still has the value kPast: "G|true" means that the
    // edit left the timestamp alone, "G|false" that it was stamped anew.
    return One("select name || '|' || (updated_at = $2::timestamptz) from groups where id = $1", {id, kPast});
  }
  Strings emailsOf(const std::string& id) {
    // True sorts after false, so descending order puts the main address first, followed by the
    // alternates by name.
    return Rows("select email || '|' || main from emails where group_id = $1 order by main desc, email", {id});
  }
};

TEST_F(GroupsTest, Lookups) {
  const std::string gid = AddGroup("Sales Team", "sales@x", {"s1@x"});
  // This group is first by name and last by address, so the two listings at the end come out in
  // different orders and show which column each one sorts by.
  AddGroup("Aardvarks", "zz@x");
  AddUser("ann@x");
  AddRedirect("R", "r@x", {"d@y"});

  EXPECT_EQ(getGroupIDByName(ctx, *pool, "Sales Team").value(), gid);
  EXPECT_EQ(GetGroupIDByEmail(ctx, *pool, "sales@x").value(), std::optional<std::string>(gid));
  // In turn: an alternate of the group, an address of a user, one of a redirect, and one that does
  // not exist. All four must give an empty result and no error.
  for (const char* none : {"s1@x", "ann@x", "r@x", "nobody@x"}) {
    EXPECT_EQ(GetGroupIDByEmail(ctx, *pool, none).value(), std::nullopt) << none;
  }
  EXPECT_EQ(GetGroupEmailByName(ctx, *registry, kSource, "Sales Team").value(), "sales@x");
  // Names are compared exactly.
  for (const char* missing : {"sales team", "Sales Team ", "Nobody"}) {
    auto id = getGroupIDByName(ctx, *pool, missing);
    ASSERT_FALSE(id) << missing;
    // The added trace must not hide the cause, so the error is checked both for ErrNoRows and for
    // being traced.
    EXPECT_TRUE(Is(id.error(), pgdb::ErrNoRows));
    EXPECT_TRUE(trace::IsTracedError(id.error()));
    auto email = GetGroupEmailByName(ctx, *registry, kSource, missing);
    ASSERT_FALSE(email) << missing;
    EXPECT_TRUE(Is(email.error(), pgdb::ErrNoRows));
  }
  EXPECT_EQ(GetGroupNames(ctx, *registry, kSource).value(), (Strings{"Aardvarks", "Sales Team"}));
  EXPECT_EQ(GetGroupsEmails(ctx, *registry, kSource).value(), (Strings{"sales@x", "zz@x"}));
}

TEST_F(GroupsTest, CreateAndItsFailures) {
  // The last argument is a made-up Gid that the database must not see; the real id is read from
  // the table on the next line.
  ASSERT_TRUE(CreateGroup(ctx, *registry, kSource, group("G", "g@x", Strings{"g2@x", "g1@x"}, "ignored")));
  const std::string id = One("select id::text from groups");
  EXPECT_EQ(emailsOf(id), (Strings{"g@x|true", "g1@x|false", "g2@x|false"}));
  // Taken after the one successful insert, this is the state that every failing call has to leave
  // behind.
  const auto before = Snapshot();
  // The name conflict stops the insert into groups. The two address conflicts come only after the
  // row for H has been inserted, so they also test the rollback.
  const struct {
    const char* name;
    types::Group group;
  } failing[] = {
      {"name already used", group("G", "other@x", std::nullopt)},
      {"alternate equal to the main address", group("H", "h@x", Strings{"h@x"})},
      {"address of another group", group("H", "h@x", Strings{"g1@x"})},
  };
  for (const auto& c : failing) {
    const Status st = CreateGroup(ctx, *registry, kSource, c.group);
    ASSERT_FALSE(st) << c.name;
    // 23505 is PostgreSQL's code for a unique violation, so a failure for any other reason does
    // not pass.
    EXPECT_EQ(pgdb::SQLState(st.error()), "23505") << c.name << ": " << st.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// Each case starts from the same group with two alternates and one member, and checks the row, the
// addresses and the membership after the edit.
TEST_F(GroupsTest, EditTouchesUpdatedAtOnlyForTheName) {
  struct Case {
    const char* name;
    types::Group edit;
    std::string wantRow;
    Strings wantEmails;
  };
  // The first case replaces the main address and one alternate and expects the old timestamp; the
  // second changes only the name and expects a new one. The third has no list of alternates at
  // all, which removes them all.
  const Case cases[] = {
      {"addresses only", group("G", "new@x", Strings{"g2@x", "g3@x"}), "G|true",
       {"new@x|true", "g2@x|false", "g3@x|false"}},
      {"name", group("H", "g@x", Strings{"g1@x", "g2@x"}), "H|false", {"g@x|true", "g1@x|false", "g2@x|false"}},
      {"no alternates left", group("G", "g@x", std::nullopt), "G|true", {"g@x|true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cascading clears the tables that refer to groups as well, so nothing from the previous case
    // remains to collide with the same names and addresses.
    Exec("truncate groups cascade");
    const std::string id = AddGroup("G", "g@x", {"g1@x", "g2@x"});
    const std::string uid = AddUser("u" + std::string(c.name).substr(0, 1) + "@x");
    Exec("insert into group_member_users (group_id, member_user_id) values ($1, $2)", {id, uid});
    // Comes after the group is created, so that a timestamp written by the edit is certain to
    // differ from kPast.
    Exec("update groups set updated_at = $1", {kPast});
    types::Group edit = c.edit;
    // The id exists only once the group has been inserted, so it is added to a copy of the case
    // here.
    edit.Gid = id;
    testing::internal::CaptureStdout();
    const Status st = EditGroup(ctx, *registry, kSource, edit);
    // The edits delete alternates, and group edits must do that without printing the statement.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(groupRow(id), c.wantRow);
    EXPECT_EQ(emailsOf(id), c.wantEmails);
    // The membership must outlive the edit, which it would not if the group were deleted and
    // created again.
    EXPECT_EQ(Rows("select member_user_id::text from group_member_users where group_id = $1", {id}), Strings{uid});
  }

  Exec("truncate groups cascade");
  const std::string id = AddGroup("G", "g@x", {"g1@x"});
  AddGroup("Other", "o@x");
  // In the first case g1@x is to become the main address while it is still stored as an alternate.
  // Leaving it out of the new alternates does not help, as the main address is rewritten before
  // any alternate is deleted.
  const struct {
    const char* name;
    types::Group edit;
  } failing[] = {
      {"main address is a current alternate", group("H", "g1@x", std::nullopt, id)},
      {"name of another group", group("Other", "g@x", Strings{"g1@x"}, id)},
  };
  for (const auto& c : failing) {
    const auto before = Snapshot();
    const Status st = EditGroup(ctx, *registry, kSource, c.edit);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(pgdb::SQLState(st.error()), "23505") << c.name << ": " << st.error().Message();
    // For the first case this also covers the name: the change to H had already been made in the
    // transaction and must be gone.
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  // A well-formed id without a group fails when the stored name is read, before any write.
  const Status none = EditGroup(ctx, *registry, kSource, group("X", "x@x", std::nullopt, "00000000-0000-0000-0000-000000000001"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), pgdb::ErrNoRows));
}

TEST_F(GroupsTest, ListingWithMembersAndDelete) {
  // An empty database gives an empty list and no error.
  EXPECT_EQ(GetGroups(ctx, *registry, kSource).value(), std::vector<types::GroupWithMembers>{});
  // Created first, but b@x sorts after a@x, so this group is expected at index 1 and Inner at
  // index 0.
  const std::string outer = AddGroup("Outer", "b@x", {"b2@x", "b1@x"});
  const std::string inner = AddGroup("Inner", "a@x");
  const std::string u1 = AddUser("u1@x");
  const std::string u2 = AddUser("u2@x");
  Exec("insert into group_member_users (group_id, member_user_id) values ($1, $2), ($1, $3)", {outer, u1, u2});
  Exec("insert into group_member_groups (group_id, member_group_id) values ($1, $2)", {outer, inner});

  auto groups = GetGroups(ctx, *registry, kSource);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  types::GroupWithMembers wantInner;
  // Only the base part is assigned here; the two member lists follow as empty lists, because a
  // record without them would not compare equal.
  static_cast<types::Group&>(wantInner) = group("Inner", "a@x", Strings{}, inner);
  wantInner.MemberGroups = Strings{};
  wantInner.MemberUsers = Strings{};
  EXPECT_EQ((*groups)[0], wantInner);
  const auto& o = (*groups)[1];
  EXPECT_EQ(o.Gid, outer);
  EXPECT_EQ(o.Email, "b@x");
  // Alternates and members are read without an ORDER BY, so they are compared in any order.
  EXPECT_THAT(o.AlternateEmails.value(), testing::UnorderedElementsAre("b1@x", "b2@x"));
  EXPECT_THAT(o.MemberUsers.value(), testing::UnorderedElementsAre(u1, u2));
  EXPECT_EQ(o.MemberGroups.value(), Strings{inner});

  // Deleting a group that is a member of another must also take it out of that group's list and
  // remove its own address a@x.
  ASSERT_TRUE(DeleteGroup(ctx, *registry, kSource, inner));
  groups = GetGroups(ctx, *registry, kSource);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].MemberGroups.value(), Strings{});
  EXPECT_EQ(Rows("select email from emails where group_id is not null order by 1"), (Strings{"b1@x", "b2@x", "b@x"}));
  // The second delete of the same id finds no row and has to succeed all the same.
  ASSERT_TRUE(DeleteGroup(ctx, *registry, kSource, inner));
  ASSERT_TRUE(DeleteGroup(ctx, *registry, kSource, outer));
  // With the last group gone no membership is left, while both users who were members are still
  // there.
  EXPECT_EQ(Rows("select count(*) from group_member_users"), Strings{"0"});
  EXPECT_EQ(Rows("select count(*) from users"), Strings{"2"});
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::sql
