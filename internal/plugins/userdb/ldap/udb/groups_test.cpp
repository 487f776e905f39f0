// Alias and group resolution against the test slapd: nested groups and cycles by address and by
// name, posixGroup members, alias members and alias values, and a user's groups.

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"

namespace vesk::plugins::userdb::ldap::udb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using common::helpers::StringSet;

using Set = std::set<std::string>;
Set AsSet(const std::vector<std::string>& v) { return Set(v.begin(), v.end()); }

class GroupsTest : public DirectoryTest {
protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tree->AddFile("internal/plugins/userdb/ldap/udb/testdata/groups.ldif"));
  }

  std::vector<std::string> ByEmail(activeConn& conn, std::string_view address) {
    StringSet visited;
    return conn.FindMembersByGroupEmail(ctx, address, visited);
  }
  std::vector<std::string> Redirects(activeConn& conn, std::string_view address) {
    StringSet visited;
    return conn.FindRedirects(ctx, address, visited);
  }
};

TEST_F(GroupsTest, NestedGroupsAndACycleByAddressAndByName) {
  auto conn = Open();
  // Outer holds ann, bob and Inner; Inner holds bob and Deepest; Deepest holds cat and a member
  // without an address. Ping and Pong hold each other.
  const Set outer{"ann@vesk.test", "Bob@vesk.test", "cat@vesk.test"};
  EXPECT_EQ(AsSet(ByEmail(conn, "outer@vesk.test")), outer);
  EXPECT_EQ(AsSet(ByEmail(conn, " Outer@Vesk.Test ")), outer);
  EXPECT_EQ(AsSet(ByEmail(conn, "ping@vesk.test")), (Set{"ann@vesk.test", "Bob@vesk.test"}));
  EXPECT_EQ(AsSet(ByEmail(conn, "pong@vesk.test")), (Set{"ann@vesk.test", "Bob@vesk.test"}));
  // By name each address comes once, bob's too though he is in Outer and in Inner.
  EXPECT_THAT(conn.FindGroupMembersByGroupName(ctx, "outer"),
              ElementsAre("ann@vesk.test", "Bob@vesk.test", "cat@vesk.test"));
  EXPECT_EQ(AsSet(conn.FindGroupMembersByGroupName(ctx, "ping")), (Set{"ann@vesk.test", "Bob@vesk.test"}));
  EXPECT_EQ(AsSet(conn.FindGroupMembersByGroupName(ctx, "PONG")), (Set{"ann@vesk.test", "Bob@vesk.test"}));
  EXPECT_THAT(conn.FindGroupMembersByGroupName(ctx, "nosuchgroup"), IsEmpty());
  EXPECT_THAT(conn.FindGroupMembersByGroupName(ctx, ""), IsEmpty());
  EXPECT_EQ(conn.FailedSearches, 0);

  // A group address already visited in this call is not expanded again.
  StringSet visited;
  visited.Add("outer@vesk.test");
  EXPECT_THAT(conn.FindMembersByGroupEmail(ctx, "outer@vesk.test", visited), IsEmpty());
  EXPECT_THAT(ByEmail(conn, "outer"), IsEmpty());  // no "@"

  params.EmailGroups = false;
  auto off = Open();
  EXPECT_THAT(ByEmail(off, "outer@vesk.test"), IsEmpty());
  EXPECT_THAT(off.FindGroupMembersByGroupName(ctx, "outer"), IsEmpty());
}

TEST_F(GroupsTest, PosixGroupMembersAreUidValues) {
  params.GroupObjectclass = "posixGroup";
  params.GroupMemberAttr = "memberUid";
  params.GroupMemberDn = false;
  auto conn = Open();
  // "nobody" names no entry and is skipped.
  EXPECT_THAT(conn.FindGroupMembersByGroupName(ctx, "ops"), ElementsAre("ann@vesk.test", "cat@vesk.test"));
  EXPECT_EQ(AsSet(ByEmail(conn, "ops@vesk.test")), (Set{"ann@vesk.test", "cat@vesk.test"}));
  // One level of membership through the member name of the user's DN.
  EXPECT_THAT(conn.UserGroups(ctx, "cat@vesk.test"), ElementsAre("ops"));
}

TEST_F(GroupsTest, AliasMembersAndAliasValues) {
  auto conn = Open();
  // An alias member's values come back split, trimmed and lower-cased, a group among them not
  // expanded.
  EXPECT_EQ(AsSet(ByEmail(conn, "withalias@vesk.test")),
            (Set{"cat@vesk.test", "bob@vesk.test", "outer@vesk.test"}));

  struct Case {
    std::string alias;
    std::vector<std::string> want;
  } const cases[] = {
      // One value with two plain addresses.
      {"sales@vesk.test", {"john.smith@vesk.test", "mary@vesk.test"}},
      // The second value names a group: the alias is visited by then, so it comes back as is.
      {"team@vesk.test", {"cat@vesk.test", "inner@vesk.test"}},
      // A value mixing a group and a plain address gives both; the empty part is dropped.
      {" allhands@vesk.test ", {"cat@vesk.test", "extra@vesk.test"}},
      {"nobody@vesk.test", {}},
      {"sales", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Redirects(conn, c.alias), c.want) << c.alias;

  params.EmailRedirect = false;
  auto off = Open();
  EXPECT_THAT(Redirects(off, "sales@vesk.test"), IsEmpty());
}

TEST_F(GroupsTest, ExpandAlias) {
  auto conn = Open();
  struct Case {
    std::string address;
    Set want;
  } const cases[] = {
      {"ann@vesk.test", {}},                    // a plain main address
      {"ann.alt@vesk.test", {"ann@vesk.test"}},  // an alternate address: its owner
      {"js@alt.vesk.test", {"john.smith@vesk.test", "mary@vesk.test"}},
      {"outer@vesk.test", {"ann@vesk.test", "Bob@vesk.test", "cat@vesk.test"}},
      {"team@vesk.test", {"cat@vesk.test", "inner@vesk.test"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    const auto got = conn.ExpandAlias(ctx, c.address);
    EXPECT_EQ(AsSet(got), c.want) << c.address;
    EXPECT_EQ(got.size(), c.want.size()) << c.address << ": duplicates";
  }
}

TEST_F(GroupsTest, UserGroups) {
  struct Case {
    std::string name;
    std::string memberOf, memberAttr;
    std::string address;
    Set want;
  } const cases[] = {
      // Upward through memberOf: Pong and Ping refer to each other, each is listed once.
      {"memberOf walk", "memberOf", "member", "bob@vesk.test", {"Inner", "Outer", "Pong", "Ping"}},
      {"memberOf walk, nested", "memberOf", "member", " cat@vesk.test ",
       {"Deepest", "Inner", "Outer", "WithAlias"}},
      // The groups' member lists: direct groups only.
      {"member search", "", "member", "bob@vesk.test", {"Inner", "Outer", "Pong"}},
      {"member search, nested", "", "member", "cat@vesk.test", {"Deepest", "WithAlias"}},
      {"neither attribute", "", "", "bob@vesk.test", {}},
      {"unknown user", "memberOf", "member", "ghost@vesk.test", {}},
      {"no @", "memberOf", "member", "bob", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    params = DefaultParams();
    params.MemberofAttr = c.memberOf;
    params.GroupMemberAttr = c.memberAttr;
    auto conn = Open();
    const auto got = conn.UserGroups(ctx, c.address);
    EXPECT_EQ(AsSet(got), c.want);
    EXPECT_EQ(got.size(), c.want.size()) << "duplicates";
    EXPECT_EQ(conn.FailedSearches, 0);
  }
}

TEST_F(GroupsTest, FailedSearchesFindNothingAndAreCounted) {
  params.GroupAddSearchFilter = "(broken";
  auto conn = Open();
  EXPECT_THAT(ByEmail(conn, "outer@vesk.test"), IsEmpty());
  EXPECT_EQ(conn.FailedSearches, 1);
  EXPECT_THAT(conn.ExpandAlias(ctx, "ann.alt@vesk.test"), ElementsAre("ann@vesk.test"));
  EXPECT_EQ(conn.FailedSearches, 2);
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
