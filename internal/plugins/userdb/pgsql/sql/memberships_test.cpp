// The SQL of group memberships against a migrated test database, cycles among the fixtures.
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
using Strings = std::vector<std::string>;
using testing::UnorderedElementsAre;

// Adds a way to build membership graphs to the shared SQL fixture, which supplies the context,
// registry, pool and the user and group helpers.
class MembershipsTest : public SqlTest {
protected:
  // Inserts the link with plain SQL instead of the Add functions, so the reading tests do not
  // depend on the code that writes memberships. `memberIsGroup` picks the table, and both
  // statements take the group first and the member second.
  void link(const std::string& group, const std::string& member, bool memberIsGroup) {
    Exec(memberIsGroup ? "insert into group_member_groups (group_id, member_group_id) values ($1, $2)"
                       : "insert into group_member_users (group_id, member_user_id) values ($1, $2)",
         {group, member});
  }
};

// Runs the downward search over a graph with three kinds of cycle: a group in itself, two groups
// in each other, and a longer loop through three groups. A search that did not remember visited
// groups would never return for the cases expecting false.
TEST_F(MembershipsTest, NestedMembershipEndsOnCycles) {
  const std::string ann = AddUser("ann@x", {"ann.alt@x"});
  const std::string bob = AddUser("bob@x");
  AddUser("eve@x");
  const std::string top = AddGroup("top", "top@x");
  const std::string mid = AddGroup("mid", "mid@x");
  const std::string low = AddGroup("low", "low@x");
  const std::string self = AddGroup("self", "self@x");
  const std::string a = AddGroup("A", "ga@x");
  const std::string b = AddGroup("B", "gb@x");
  // top > mid > low > ann; bob directly in top; self contains itself; A and B contain each other;
  // low also contains top, closing a cycle around ann's path.
  link(top, mid, true);
  link(mid, low, true);
  link(low, ann, false);
  link(low, top, true);
  link(top, bob, false);
  link(self, self, true);
  link(a, b, true);
  link(b, a, true);
  link(b, bob, false);

  // Positive cases cover a direct member (bob in top), one two levels down (ann in top) and one
  // reached through a mutual pair (bob in A by way of B). Negative ones include eve, who is in no
  // group, ann's alternate address, which does not resolve to her, and an address nobody has.
  const struct {
    const char* email;
    const char* group;
    bool want;
  } cases[] = {
      {"bob@x", "top", true},   {"ann@x", "top", true},  {"ann@x", "mid", true},      {"ann@x", "low", true},
      {"eve@x", "top", false},  {"ann@x", "self", false}, {"ann@x", "A", false},       {"bob@x", "A", true},
      {"eve@x", "B", false},    {"ann.alt@x", "top", false}, {"nobody@x", "top", false},
  };
  for (const auto& c : cases) {
    auto got = IsMemberOfGroup(ctx, *registry, kSource, c.email, c.group);
    ASSERT_TRUE(got) << c.email << " in " << c.group << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.email << " in " << c.group;
  }
  // An unknown group must be told apart from a plain "not a member", so it fails, and the cause is
  // still recognisable under the added traces.
  auto noGroup = IsMemberOfGroup(ctx, *registry, kSource, "ann@x", "nowhere");
  ASSERT_FALSE(noGroup);
  EXPECT_TRUE(Is(noGroup.error(), pgdb::ErrNoRows));
  // The address of a group names no user.
  EXPECT_FALSE(IsMemberOfGroup(ctx, *registry, kSource, "mid@x", "top"));
}

// Checks that the one-level readers stay at one level and return containers by name.
TEST_F(MembershipsTest, DirectMembersAndContainers) {
  const std::string ann = AddUser("ann@x");
  const std::string lone = AddUser("lone@x");
  const std::string zeta = AddGroup("zeta", "z@x");
  const std::string alpha = AddGroup("alpha", "a@x");
  const std::string inner = AddGroup("inner", "i@x");
  // zeta is created and linked before alpha, so the expected alpha, zeta order below can only be
  // relied on through the ORDER BY.
  link(zeta, ann, false);
  link(alpha, ann, false);
  link(zeta, inner, true);
  link(alpha, inner, true);

  auto members = GetGroupMemberIDs(ctx, *pool, zeta);
  ASSERT_TRUE(members) << members.error().Message();
  EXPECT_EQ(members->Users, Strings{ann});
  EXPECT_EQ(members->Groups, Strings{inner});
  // A well-formed id that belongs to no group gives empty lists and no error.
  auto none = GetGroupMemberIDs(ctx, *pool, "00000000-0000-0000-0000-000000000001");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Users.empty() && none->Groups.empty());

  const std::vector<structs::GroupIDName> both = {{alpha, "alpha"}, {zeta, "zeta"}};
  EXPECT_EQ(GetGroupsContainsMemberUserID(ctx, *pool, ann).value(), both);
  EXPECT_EQ(GetGroupsContainsMemberGroupID(ctx, *pool, inner).value(), both);
  EXPECT_EQ(GetGroupsContainsMemberUserID(ctx, *pool, lone).value(), std::vector<structs::GroupIDName>{});
}

// Covers how the writers treat unknown ids, repeated ids, existing pairs and malformed input,
// comparing table contents before and after the calls that must change nothing.
TEST_F(MembershipsTest, AddKeepsExistingIdsAndPairsDeleteIgnoresOthers) {
  const std::string g = AddGroup("g", "g@x");
  const std::string h = AddGroup("h", "h@x");
  const std::string u1 = AddUser("u1@x");
  const std::string u2 = AddUser("u2@x");
  const std::string missing = "00000000-0000-0000-0000-000000000001";
  // Reads the table directly and sorts by the id's text, so results can be compared with a sorted
  // list.
  const auto users = [&] { return Rows("select member_user_id::text from group_member_users where group_id = $1 order by 1", {g}); };
  const auto groups = [&] { return Rows("select member_group_id::text from group_member_groups where group_id = $1", {g}); };

  ASSERT_TRUE(AddUsersToGroup(ctx, *registry, kSource, g, {u1, missing}));
  EXPECT_EQ(users(), Strings{u1});
  // u1 is already linked and u2 is listed twice, yet one row each must result.
  ASSERT_TRUE(AddUsersToGroup(ctx, *registry, kSource, g, {u1, u2, u2}));
  // Every pair exists by now, so this call inserts nothing and still succeeds.
  ASSERT_TRUE(AddUsersToGroup(ctx, *registry, kSource, g, {u1, u2}));
  Strings both = {u1, u2};
  // Ids do not sort in the order the users were created, so the expected list is sorted to match
  // the query.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(users(), both);
  // g is added to itself on purpose: self-membership is accepted, and only the missing id is
  // dropped.
  ASSERT_TRUE(AddGroupsToGroup(ctx, *registry, kSource, g, {h, g, missing}));
  EXPECT_THAT(groups(), UnorderedElementsAre(h, g));

  const auto before = Snapshot();
  // Neither an empty list nor one holding only an unknown id is an error for any of the four
  // writers.
  for (const Strings& nothing : {Strings{}, Strings{missing}}) {
    EXPECT_TRUE(AddUsersToGroup(ctx, *registry, kSource, g, nothing));
    EXPECT_TRUE(AddGroupsToGroup(ctx, *registry, kSource, g, nothing));
    EXPECT_TRUE(DeleteUsersFromGroup(ctx, *registry, kSource, g, nothing));
    EXPECT_TRUE(DeleteGroupsFromGroup(ctx, *registry, kSource, g, nothing));
  }
  // A member id that is not UUID text fails before anything is sent.
  for (const auto& call : {AddUsersToGroup, AddGroupsToGroup, DeleteUsersFromGroup, DeleteGroupsFromGroup}) {
    // The valid u2 stands beside the bad id and is a current member, so a delete that handled ids
    // one by one would remove it and show up in the snapshot comparison.
    const Status st = call(ctx, *registry, kSource, g, {u2, "not-a-uuid"});
    ASSERT_FALSE(st);
    EXPECT_EQ(trace::UnTrace(st.error()).Message(), "invalid UUID \"not-a-uuid\"");
  }
  // A containing group that does not exist is the foreign key's refusal.
  EXPECT_EQ(pgdb::SQLState(ErrorOf(AddUsersToGroup(ctx, *registry, kSource, missing, {u1}))), "23503");
  // One comparison covers all the calls since the snapshot, both those that succeed without effect
  // and those that fail.
  EXPECT_EQ(Snapshot(), before);

  // With the tables known to be unchanged, real deletions follow: u1 and g's link to itself go,
  // while u2 and h must remain.
  ASSERT_TRUE(DeleteUsersFromGroup(ctx, *registry, kSource, g, {u1}));
  ASSERT_TRUE(DeleteGroupsFromGroup(ctx, *registry, kSource, g, {g}));
  EXPECT_EQ(users(), Strings{u2});
  EXPECT_EQ(groups(), Strings{h});
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::sql
