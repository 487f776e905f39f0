// The directory's lookups over testdata/directory.sql: logins against digests the server made,
// master users, the address lookups, and the nested walks compared with recursive queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/userdb/pgsql/directory_fixture_test.hpp"

namespace vesk::plugins::userdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
using ::testing::StartsWith;

// What an address delivers to, as one recursive query: the groups to expand are the address's
// own group and the groups among a redirect's destinations, then every group they contain; the
// answer is their member users' main addresses, the redirect's other destinations and, for a
// user's alternate, the user's main address.
constexpr const char* kExpandOracle = R"(
with recursive
  arg as (select lower(btrim($1)) as a),
  dest as (select d from arg, emails se join redirects r on se.redirect_id = r.id, unnest(r.destinations) d
           where se.email = arg.a),
  tree(gid) as (
    select e.group_id from arg, emails e where e.email = arg.a and e.main and e.group_id is not null
    union
    select e.group_id from dest join emails e on e.email = dest.d and e.main and e.group_id is not null
    union
    select gmg.member_group_id from group_member_groups gmg join tree on gmg.group_id = tree.gid)
select email from (
  select e.email from tree join group_member_users gmu on gmu.group_id = tree.gid
    join emails e on e.user_id = gmu.member_user_id and e.main
  union
  select d from dest where not exists (select from emails e where e.email = dest.d and e.main and e.group_id is not null)
  union
  select m.email from arg, emails alt join emails m on m.user_id = alt.user_id and m.main
    where alt.email = arg.a and not alt.main
) x order by email collate "C")";

// The groups holding a user, directly or through nested groups, as one recursive query.
constexpr const char* kGroupsOracle = R"(
with recursive up(gid) as (
  select gmu.group_id from emails e join group_member_users gmu on gmu.member_user_id = e.user_id
    where e.email = $1 and e.main
  union
  select gmg.group_id from group_member_groups gmg join up on gmg.member_group_id = up.gid)
select g.name from up join groups g on g.id = up.gid order by g.name collate "C")";

using LookupTest = FilledDirectoryTest;

TEST_F(LookupTest, LoginsCheckTheDigestTheServerStoredForTheMainAddressOnly) {
  struct Case {
    const char* login;
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"ann@example.com", "pässwort", true},
      {"ann@example.com", "passwort", false},        // wrong password
      {"ann@example.com", "PÄSSWORT", false},        // case matters
      {"ann.a@example.com", "pässwort", false},      // an alternate never logs in
      {"Ann@example.com", "pässwort", false},        // the login is compared as passed
      {"top@example.com", "pässwort", false},        // a group's address
      {"fwd@example.com", "pässwort", false},        // a redirect's address
      {"nobody@example.com", "pässwort", false},
      {"nopw@example.com", "", false},               // the stored digest of "" opens nothing
      {"ann@example.com", "", false},
  };
  for (const auto& c : cases) {
    store->ClearCalls();
    auto got = udb.Auth(ctx, kSource, c.login, c.password, false);
    ASSERT_TRUE(got) << c.login << ": " << got.error().Message();
    EXPECT_EQ(*got, (AuthResult{c.ok, false})) << c.login << " / " << c.password;
    // Without checkMaster the settings are never read.
    EXPECT_TRUE(store->Calls().empty()) << c.login;
  }
}

TEST_F(LookupTest, AnEmptyPasswordIsRefusedBeforeAnyStatement) {
  // An unlisted source would fail on its first statement.
  auto got = udb.Auth(ctx, "unlisted", "nopw@example.com", "", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (AuthResult{false, false}));
  EXPECT_THAT(udb.Auth(ctx, "unlisted", "nopw@example.com", "x", false).error().Message(),
              StartsWith("no settings for this source id"));
}

TEST_F(LookupTest, MasterUsersAreMembersOfTheConfiguredGroupAtAnyDepth) {
  struct Case {
    const char* login;
    const char* password;
    AuthResult want;
  };
  const Case cases[] = {
      {"ann@example.com", "pässwort", {true, true}},  // direct member of top
      {"carl@example.com", "carl-pw", {true, true}},  // in low, two levels below top
      {"eve@example.com", "eve-pw", {true, false}},   // in no group
      {"dan@example.com", "dan-pw", {true, false}},   // in the self and ga cycles only
      {"carl@example.com", "wrong", {false, false}},
  };
  for (const auto& c : cases) {
    auto got = udb.Auth(ctx, kSource, c.login, c.password, true);
    ASSERT_TRUE(got) << c.login << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.login;
  }

  ConnParams p = Params();
  p.MasterUsersGroup = "";
  SetParams(kSource, p);
  EXPECT_EQ(udb.Auth(ctx, kSource, "ann@example.com", "pässwort", true).value(), (AuthResult{true, false}));

  p.MasterUsersGroup = "no such group";
  SetParams(kSource, p);
  auto failed = udb.Auth(ctx, kSource, "ann@example.com", "pässwort", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), pgdb::ErrNoRows)) << failed.error().Message();
}

TEST_F(LookupTest, MainAddressesAndQuotas) {
  struct Case {
    const char* address;
    const char* main;  // UserByEmail and NormalEmail; "" for none
    int64_t quota;
  };
  const Case cases[] = {
      {"ann@example.com", "ann@example.com", 100},
      {"  ANN@Example.com\t", "ann@example.com", -1},  // quota compares the text as passed
      {"carl@example.com", "carl@example.com", 7},
      {"bob@example.com", "bob@example.com", 0},
      {"ann.a@example.com", "", -1},                   // an alternate is no main address
      {"top@example.com", "top@example.com", -1},      // a group's
      {"top.alt@example.com", "", -1},
      {"fwd@example.com", "fwd@example.com", -1},      // a redirect's
      {"nobody@example.com", "", -1},
  };
  for (const auto& c : cases) {
    auto normal = udb.NormalEmail(ctx, kSource, c.address);
    ASSERT_TRUE(normal) << normal.error().Message();
    EXPECT_EQ(*normal, c.main) << c.address;
    auto user = udb.UserByEmail(ctx, kSource, c.address);
    if (*c.main) {
      EXPECT_EQ(user.value_or("error"), c.main) << c.address;
    } else {
      ASSERT_FALSE(user) << c.address;
      EXPECT_THAT(user.error().Message(), StartsWith("no user with this email \n\nTRACE:"));
    }
    EXPECT_EQ(udb.UserQuotaMB(ctx, kSource, c.address).value(), c.quota) << c.address;
  }
}

TEST_F(LookupTest, ExpandAliasOfEveryAddressEqualsARecursiveQuery) {
  Strings addresses = Rows("select email from emails order by 1");
  addresses.push_back("outside@elsewhere.org");
  addresses.push_back("  TOP@example.COM ");
  for (const auto& a : addresses) {
    auto got = udb.ExpandAlias(ctx, kSource, a);
    ASSERT_TRUE(got) << a << ": " << got.error().Message();
    EXPECT_EQ(*got, Rows(kExpandOracle, {a})) << a;
  }
  // A few answers spelled out, so that the oracle itself is checked.
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "top@example.com").value(),
            (Strings{"ann@example.com", "bob@example.com", "carl@example.com"}));
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "fwd@example.com").value(),
            (Strings{"ann.b@example.com", "ann@example.com", "bob@example.com", "carl@example.com", "fwd2@example.com",
                     "outside@elsewhere.org", "top.alt@example.com"}));
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "ga@example.com").value(), (Strings{"dan@example.com", "fay@example.com"}));
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "self@example.com").value(), (Strings{"dan@example.com"}));
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "bob.alias@example.com").value(), (Strings{"bob@example.com"}));
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "bob@example.com").value(), Strings{});
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "fwd2@example.com").value(), Strings{});
}

TEST_F(LookupTest, UserGroupsOfEveryUserEqualARecursiveQuery) {
  for (const auto& u : Rows("select email from emails where user_id is not null and main order by 1")) {
    auto got = udb.GetUserGroups(ctx, kSource, u);
    ASSERT_TRUE(got) << u << ": " << got.error().Message();
    EXPECT_EQ(*got, Rows(kGroupsOracle, {u})) << u;
  }
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "carl@example.com").value(), (Strings{"low", "mid", "top"}));
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "dan@example.com").value(), (Strings{"ga", "gb", "self"}));
  // No user with that main address: an empty list; a group's or redirect's main address fails.
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "ann.a@example.com").value(), Strings{});
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "nobody@example.com").value(), Strings{});
  EXPECT_FALSE(udb.GetUserGroups(ctx, kSource, "top@example.com"));
  EXPECT_FALSE(udb.GetUserGroups(ctx, kSource, "fwd@example.com"));
}

TEST_F(LookupTest, GroupMembershipNamesAndAddresses) {
  EXPECT_EQ(udb.UserIsMemberOfGroup(ctx, kSource, "carl@example.com", "top").value(), true);
  EXPECT_EQ(udb.UserIsMemberOfGroup(ctx, kSource, "eve@example.com", "ga").value(), false);
  EXPECT_EQ(udb.UserIsMemberOfGroup(ctx, kSource, "bob.alias@example.com", "mid").value(), false);
  auto unknown = udb.UserIsMemberOfGroup(ctx, kSource, "ann@example.com", "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), pgdb::ErrNoRows));

  EXPECT_EQ(udb.GetGroupMembers(ctx, kSource, "mid").value(), (Strings{"ann@example.com", "bob@example.com", "carl@example.com"}));
  EXPECT_EQ(udb.GetGroupMembers(ctx, kSource, "lonely").value(), Strings{});
  auto none = udb.GetGroupMembers(ctx, kSource, "MID");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), pgdb::ErrNoRows));

  EXPECT_EQ(udb.GetGroupNameList(ctx, kSource).value(),
            (Strings{"ga", "gb", "lonely", "low", "mid", "self", "top"}));
  EXPECT_EQ(udb.GetGroupEmailList(ctx, kSource).value(),
            (Strings{"ga@example.com", "gb@example.com", "lonely@example.com", "low@example.com", "mid@example.com",
                     "self@example.com", "top@example.com"}));
  EXPECT_EQ(udb.GetLdapConnectionUris(ctx, "any source").value(), Strings{});
}

TEST_F(LookupTest, AMemberWithoutMainAddressFailsTheExpansion) {
  Exec("delete from emails where email = 'carl@example.com'");
  auto got = udb.ExpandAlias(ctx, kSource, "low@example.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), pgdb::ErrNoRows)) << got.error().Message();
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql
