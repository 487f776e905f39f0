// Administration over testdata/directory.sql: normalisation seen in the caller's record, the
// order of the tests with their exact texts, what the writes store, and failed writes that
// change no row.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/directory_fixture_test.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using ::testing::StartsWith;

// Strips the trace, whose content depends on where the error arose, so that the bare message can
// be compared in full.
std::string text(const Error& err) { return trace::UnTrace(err).Message(); }

using sql::group;
using sql::redirect;

// A user with quota 5; the password "pw" unless given.
types::User user(std::string email, std::string displayName, std::optional<Strings> alternates,
                 std::string password = "pw", std::string uid = "") {
  // The fixed quota of 5 shows up again in the stored rows that the tests compare.
  return sql::user(std::move(email), std::move(displayName), std::move(alternates), 5, std::move(password),
                   std::move(uid));
}

using AdminTest = FilledDirectoryTest;

TEST_F(AdminTest, TestsRunInOrderWithTheirTextsAndWriteNothing) {
  // Ids are looked up by address in the filled directory, so the edit cases can name existing
  // owners.
  const std::string annID = One("select user_id from emails where email = 'ann@example.com'");
  const std::string topID = One("select group_id from emails where email = 'top@example.com'");
  const std::string fwdID = One("select redirect_id from emails where email = 'fwd@example.com'");
  // The call is stored and run later, in the loop, so that the snapshot is taken before the first
  // case.
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  // These two outlive the table, since its lambdas refer to them. The first is passed by value,
  // which is refused although the type of record is right.
  types::User userValue = user("new@example.com", "New", {});
  types::Group groupRecord = group("g", "g@example.com", {});
  const std::vector<Case> cases = {
      {"user held by value", [&] { return udb.AddOrEditUser(ctx, kSource, AnyValue(userValue)); },
       "wrong type: vesk::types::User"},
      {"group for a user", [&] { return udb.AddOrEditUser(ctx, kSource, AnyValue(&groupRecord)); },
       "wrong type: vesk::types::Group*"},
      {"null user", [&] { return udb.AddOrEditUser(ctx, kSource, AnyValue(static_cast<types::User*>(nullptr))); },
       "wrong type: vesk::types::User*"},
      {"nothing", [&] { return udb.AddOrEditGroup(ctx, kSource, AnyValue()); }, "wrong type: <nil>"},
      {"int", [&] { return udb.AddOrEditRedirect(ctx, kSource, AnyValue(7)); }, "wrong type: int"},
      {"display name before email",
       [&] {
         // Both fields are blank, so the text shows which is tested first. The record lives inside
         // the lambda, which keeps the pointer valid for the length of the call.
         auto u = user("  ", "   ", {});
         return udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
       },
       "Empty display name"},
      {"empty email",
       [&] {
         // Email is trimmed of the tab as well, leaving it empty. The alternate is held by a user,
         // but no address is looked up before this test.
         auto u = user(" \t ", "New", Strings{"ann@example.com"});
         return udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
       },
       "Empty email"},
      {"main address of a redirect",
       [&] {
         // Both addresses are held. The main one is tested first, after lower-casing, and its
         // message does not name the address.
         auto u = user("FWD@example.com", "New", Strings{"top@example.com"});
         return udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
       },
       "Email already exists"},
      {"alternates tested in sorted order",
       [&] {
         // Sorting gives ann, top.alt, zz, so ann is named although it was given last.
         auto u = user("new@example.com", "New", Strings{"zz@example.com", "Top.Alt@example.com", "ann@example.com"});
         return udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
       },
       "Email already exists: ann@example.com"},
      {"edit: another user's alternate",
       [&] {
         auto u = user("ann@example.com", "Ann", Strings{"ann.a@example.com", "bob.alias@example.com"}, "", annID);
         return udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
       },
       "Email already exists: bob.alias@example.com"},
      {"group name before email",
       [&] {
         // Name and email are both missing after trimming, so the answer tells their order.
         auto g = group(" ", "", {});
         return udb.AddOrEditGroup(ctx, kSource, AnyValue(&g));
       },
       "Empty name"},
      {"group email",
       [&] {
         auto g = group("g", "  ", {});
         return udb.AddOrEditGroup(ctx, kSource, AnyValue(&g));
       },
       "Empty email"},
      {"group alternate held by a user",
       [&] {
         auto g = group("top", "top@example.com", Strings{"top.alt@example.com", "carl@example.com"}, topID);
         return udb.AddOrEditGroup(ctx, kSource, AnyValue(&g));
       },
       "Email already exists: carl@example.com"},
      {"new group on a user's alternate",
       [&] {
         // Lower-cased to an address that a user already holds as an alternate. It is the group's
         // main address here, so the short text comes back.
         auto g = group("g", "Ann.B@example.com", {});
         return udb.AddOrEditGroup(ctx, kSource, AnyValue(&g));
       },
       "Email already exists"},
      {"redirect name first",
       [&] {
         // Everything is missing, and the name is reported as the first of the three tests.
         auto r = redirect("", "", {});
         return udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r));
       },
       "Empty name"},
      {"redirect email",
       [&] {
         auto r = redirect("R", " ", {});
         return udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r));
       },
       "Empty email"},
      {"destinations empty after normalising",
       [&] {
         // The address belongs to an existing redirect, and the empty list is still what gets
         // reported, because it is tested before the lookup.
         auto r = redirect("R", "fwd@example.com", Strings{"   ", ""});
         return udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r));
       },
       "Empty destinations"},
      {"absent destinations", [&] {
         // An absent list is read like an empty one.
         auto r = redirect("R", "r@example.com", std::nullopt);
         return udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r));
       },
       "Empty destinations"},
      {"redirect onto a group",
       [&] {
         // An edit leaves out the rows of this redirect alone, so the address of a group is still
         // found.
         auto r = redirect("R", "mid@example.com", Strings{"a@b.c"}, fwdID);
         return udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r));
       },
       "Email already exists"},
  };
  // Taken once around the whole table: a case that wrote a row would show up in the comparison
  // after the loop.
  const Strings before = Snapshot();
  for (const auto& c : cases) {
    const Status st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(text(st.error()), c.want) << c.name;
    // Checks the full message too: the text, a blank, two line breaks and then the trace. A bare
    // error without a trace would fail here.
    EXPECT_THAT(st.error().Message(), StartsWith(c.want + " \n\nTRACE:")) << c.name;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AdminTest, TheCallersRecordIsNormalisedAlsoWhenALaterTestFails) {
  auto u = user(" NEW@Example.COM ", "  Spaced Name ",
                Strings{" Sec ond@Ex ample.COM ", "x@y.z", "", "X@Y.Z", "tab\t@y.z"}, "secret");
  const Status st = udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(u.Email, "new@example.com");
  EXPECT_EQ(u.DisplayName, "  Spaced Name ");  // tested trimmed, stored as given
  EXPECT_EQ(u.AlternateEmails, (Strings{"second@example.com", "tab\t@y.z", "x@y.z"}));
  // The digest replaces the clear text in the caller's own record, not just in the database.
  EXPECT_EQ(u.Password, tools::PasswordHash("secret"));
  // Lets the database compute the SHA-512 digest itself, so the stored text is checked against a
  // second implementation. The "C" collation sorts by bytes, which fixes the order of the rows
  // whatever the database's locale.
  EXPECT_EQ(Rows("select e.email || '|' || e.main || '|' || u.display_name || '|' || u.quota || '|' || "
                 "(u.password = encode(digest('secret', 'sha512'), 'hex')) from emails e join users u on "
                 "u.id = e.user_id where u.display_name like '%Spaced%' order by e.email collate \"C\""),
            (Strings{"new@example.com|true|  Spaced Name |5|true", "second@example.com|false|  Spaced Name |5|true",
                     "tab\t@y.z|false|  Spaced Name |5|true", "x@y.z|false|  Spaced Name |5|true"}));
  auto login = udb.Auth(ctx, kSource, "new@example.com", "secret", false);
  EXPECT_EQ(login.value(), (AuthResult{true, false}));

  // Refused at the main-address test: the record is normalised all the same, the password untouched.
  auto again = user(" New@Example.com", "Other", Strings{"B@B.B", " a@a.a"}, "clear");
  // The address was taken by the user created above. The new record carries no id, so this counts
  // as a second user and not as an edit.
  const Status refused = udb.AddOrEditUser(ctx, kSource, AnyValue(&again));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "Email already exists");
  EXPECT_EQ(again.Email, "new@example.com");
  EXPECT_EQ(again.AlternateEmails, (Strings{"a@a.a", "b@b.b"}));
  // Still the given text, because hashing comes after the address tests.
  EXPECT_EQ(again.Password, "clear");

  auto g = group("  Team  ", " Team@Example.com ", Strings{"T2@example.com", "t1@example.com"});
  ASSERT_TRUE(udb.AddOrEditGroup(ctx, kSource, AnyValue(&g)));
  EXPECT_EQ(g.Name, "Team");
  EXPECT_EQ(g.Email, "team@example.com");
  EXPECT_EQ(g.AlternateEmails, (Strings{"t1@example.com", "t2@example.com"}));
  // Found by the trimmed name, which shows that the name was stored that way.
  const std::string teamID = One("select id from groups where name = 'Team'");
  ASSERT_TRUE(udb.AddUserToGroup(ctx, kSource, teamID,
                                 Strings{One("select user_id from emails where email = 'eve@example.com'")}));
  EXPECT_EQ(udb.GetGroupMembers(ctx, kSource, "Team").value(), Strings{"eve@example.com"});
  // Asked in capitals, though the address was stored in lower case.
  EXPECT_EQ(udb.ExpandAlias(ctx, kSource, "TEAM@example.com").value(), Strings{"eve@example.com"});

  auto r = redirect(" Fw ", " Out@Example.com", Strings{"z@x.ru", " A @X.RU", "z@x.ru", "m@x.ru"});
  ASSERT_TRUE(udb.AddOrEditRedirect(ctx, kSource, AnyValue(&r)));
  EXPECT_EQ(r.Name, "Fw");
  EXPECT_EQ(r.Email, "out@example.com");
  EXPECT_EQ(r.Destinations, (Strings{"z@x.ru", "a@x.ru", "m@x.ru"}));
  // Reads the array as text, so both the order of the destinations and the main address row are
  // checked.
  EXPECT_EQ(One("select r.name || '|' || r.destinations::text from redirects r join emails e on e.redirect_id = r.id "
                "where e.email = 'out@example.com' and e.main"),
            "Fw|{z@x.ru,a@x.ru,m@x.ru}");
}

TEST_F(AdminTest, EditsKeepTheirOwnAddressesAndThePasswordWhenNoneIsGiven) {
  const std::string annID = One("select user_id from emails where email = 'ann@example.com'");
  // Read before the edit, to compare the stored digest afterwards.
  const std::string digest = One("select password from users where id = $1", {annID});
  auto ann = user("ann@example.com", "Ann Edited", Strings{"ann.b@example.com", "ann.c@example.com"}, "", annID);
  ASSERT_TRUE(udb.AddOrEditUser(ctx, kSource, AnyValue(&ann)));
  // An empty password on an edit is left empty in the record and not replaced by the digest of the
  // empty text.
  EXPECT_EQ(ann.Password, "");
  EXPECT_EQ(One("select password from users where id = $1", {annID}), digest);
  // The alternates are exactly the two given: an edit replaces the list and does not add to it.
  EXPECT_EQ(Rows("select email from emails where user_id = $1 and not main order by 1", {annID}),
            (Strings{"ann.b@example.com", "ann.c@example.com"}));
  EXPECT_EQ(udb.Auth(ctx, kSource, "ann@example.com", "pässwort", false).value(), (AuthResult{true, false}));

  // The same record is used again. It still has its id, and now a password, so this edit stores a
  // new digest.
  ann.Password = "new password";
  ASSERT_TRUE(udb.AddOrEditUser(ctx, kSource, AnyValue(&ann)));
  EXPECT_EQ(ann.Password, tools::PasswordHash("new password"));
  EXPECT_EQ(udb.Auth(ctx, kSource, "ann@example.com", "new password", false).value(), (AuthResult{true, false}));
  // The former password must stop working, which a login with the new one alone would not show.
  EXPECT_EQ(udb.Auth(ctx, kSource, "ann@example.com", "pässwort", false).value(), (AuthResult{false, false}));

  const std::string topID = One("select group_id from emails where email = 'top@example.com'");
  // Main address and alternate both belong to this group already, so the edit passes only because
  // its own rows are left out.
  auto top = group("top", "top@example.com", Strings{"top.alt@example.com"}, topID);
  ASSERT_TRUE(udb.AddOrEditGroup(ctx, kSource, AnyValue(&top)));
  const std::string fwdID = One("select redirect_id from emails where email = 'fwd@example.com'");
  // Keeps the address and gives a single destination, which must be all that is stored afterwards.
  auto fwd = redirect("Forward", "fwd@example.com", Strings{"a@b.c"}, fwdID);
  ASSERT_TRUE(udb.AddOrEditRedirect(ctx, kSource, AnyValue(&fwd)));
  EXPECT_EQ(One("select destinations::text from redirects where id = $1", {fwdID}), "{a@b.c}");
}

TEST_F(AdminTest, AFailedWriteChangesNoRow) {
  const Strings before = Snapshot();
  // Free addresses, but the database refuses: an alternate equal to the main address, a group
  // name already used.
  auto u = user("solo@example.com", "Solo", Strings{"SOLO@example.com"});
  // The alternate is lower-cased to the main address itself. Neither is stored yet, so the lookups
  // pass and the insert hits the unique rule: 23505 is PostgreSQL's code for a unique violation.
  const Status st = udb.AddOrEditUser(ctx, kSource, AnyValue(&u));
  ASSERT_FALSE(st);
  EXPECT_EQ(pgdb::SQLState(st.error()), "23505") << st.error().Message();
  // The address is free but the name is not. Names are not looked up beforehand, so the database
  // alone refuses this one.
  auto g = group("top", "newtop@example.com", {});
  const Status gst = udb.AddOrEditGroup(ctx, kSource, AnyValue(&g));
  ASSERT_FALSE(gst);
  EXPECT_EQ(pgdb::SQLState(gst.error()), "23505") << gst.error().Message();
  // Equal snapshots show that no user or group row was left behind by a write that failed partway.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AdminTest, ListsDeletesAndMemberships) {
  auto users = udb.GetUsersList(ctx, kSource);
  ASSERT_TRUE(users) << users.error().Message();
  // A cast to a reference avoids copying the list and throws when the held type is not exactly
  // this one.
  const auto& userList = std::any_cast<const std::vector<types::User>&>(*users);
  ASSERT_EQ(userList.size(), 7u);
  EXPECT_EQ(userList[0].Email, "ann@example.com");
  // The list does not hand out the stored digest. Passing such an entry back as an edit therefore
  // keeps the password.
  EXPECT_EQ(userList[0].Password, "");
  EXPECT_EQ(userList[0].Quota, 100);

  const auto groupsNow = [&] {
    // Cast by value, because the AnyValue is a temporary that ends with the statement.
    return std::any_cast<std::vector<types::GroupWithMembers>>(udb.GetGroupsList(ctx, kSource).value());
  };
  auto groups = groupsNow();
  ASSERT_EQ(groups.size(), 7u);
  EXPECT_EQ(groups[0].Email, "ga@example.com");
  auto redirects = std::any_cast<std::vector<types::Redirect>>(udb.GetRedirectsList(ctx, kSource).value());
  ASSERT_EQ(redirects.size(), 2u);
  // Searched by address, so the test does not depend on the order of the list.
  const auto fwd2 = std::find_if(redirects.begin(), redirects.end(),
                                 [](const types::Redirect& r) { return r.Email == "fwd2@example.com"; });
  ASSERT_NE(fwd2, redirects.end());
  // Compares equal only to a present, empty list, so no stored destinations are not read as an
  // absent list.
  EXPECT_EQ(fwd2->Destinations, Strings{});
  EXPECT_EQ(fwd2->Name, "Forward two");

  const std::string lonely = One("select id from groups where name = 'lonely'");
  const std::string eve = One("select user_id from emails where email = 'eve@example.com'");
  const std::string top = One("select id from groups where name = 'top'");
  // Well-formed as a uuid, so it passes the database's type check and tests how an id without a
  // row is treated.
  const std::string nobody = "00000000-0000-0000-0000-000000000000";
  // The repeated and the unknown id must neither fail the call nor add a second membership.
  ASSERT_TRUE(udb.AddUserToGroup(ctx, kSource, lonely, Strings{eve, nobody, eve}));
  ASSERT_TRUE(udb.AddGroupToGroup(ctx, kSource, lonely, Strings{top, nobody}));
  // Only "eve" was added directly. The other three come through the nested group "top", and the
  // result is one sorted list.
  EXPECT_EQ(udb.GetGroupMembers(ctx, kSource, "lonely").value(),
            (Strings{"ann@example.com", "bob@example.com", "carl@example.com", "eve@example.com"}));
  // "carl" was not added to "lonely" himself, so that name shows the nesting being followed
  // upwards.
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "carl@example.com").value(), (Strings{"lonely", "low", "mid", "top"}));
  // The unknown id was never a member, and removing it is no error.
  ASSERT_TRUE(udb.RemoveGroupFromGroup(ctx, kSource, lonely, Strings{top, nobody}));
  ASSERT_TRUE(udb.RemoveUserFromGroup(ctx, kSource, lonely, Strings{eve}));
  EXPECT_EQ(udb.GetGroupMembers(ctx, kSource, "lonely").value(), Strings{});
  // Unlike an unknown id, malformed text fails the call instead of being skipped.
  auto bad = udb.AddUserToGroup(ctx, kSource, lonely, Strings{"not a uuid"});
  EXPECT_FALSE(bad);

  ASSERT_TRUE(udb.DeleteUser(ctx, kSource, eve));
  ASSERT_TRUE(udb.DeleteGroup(ctx, kSource, top));
  ASSERT_TRUE(udb.DeleteRedirect(ctx, kSource, One("select redirect_id from emails where email = 'fwd2@example.com'")));
  // Deleting an id that has no user succeeds.
  ASSERT_TRUE(udb.DeleteUser(ctx, kSource, nobody));
  // The addresses must go together with their owners, the alternate of "top" included, or they
  // would stay taken for later users and groups.
  EXPECT_EQ(Rows("select email from emails where email in ('eve@example.com', 'top@example.com', "
                 "'top.alt@example.com', 'fwd2@example.com')"),
            Strings{});
  // "top" is gone from the answer while "low" and "mid" remain, so deleting a group leaves the
  // groups nested in it.
  EXPECT_EQ(udb.GetUserGroups(ctx, kSource, "carl@example.com").value(), (Strings{"low", "mid"}));
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql
