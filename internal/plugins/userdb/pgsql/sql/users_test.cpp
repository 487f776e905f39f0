// The SQL of users against a migrated test database; what landed is read back with plain SQL.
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

// Flattens a user into text with '|' between the fields, so that a test compares a whole row or
// address list at once and a mismatch prints all of it.
class UsersTest : public SqlTest {
protected:
  // The user's row: display name, password, quota, and whether updated_at is still kPast.
  std::string userRow(const std::string& id) {
    // The last field compares updated_at with kPast inside the database and comes out as "true" or
    // "false": "Ann|digest|10|true" is a row whose time no edit has touched.
    return One("select display_name || '|' || password || '|' || quota || '|' || (updated_at = $2::timestamptz) "
               "from users where id = $1",
               {id, kPast});
  }
  // The owner's addresses: the main one first, then the alternates sorted.
  Strings emailsOf(const std::string& id) {
    // PostgreSQL sorts true above false, so "main desc" puts the main address on top.
    return Rows("select email || '|' || main from emails where user_id = $1 order by main desc, email", {id});
  }
};

TEST_F(UsersTest, Lookups) {
  const std::string uid = AddUser("ann@x", {"a1@x", "a2@x"});
  AddGroup("G", "g@x", {"g1@x"});
  const std::string rid = AddRedirect("R", "r@x", {"d@y"});

  // Only the exact main address finds the user. An alternate, an unknown address and another
  // letter case give an empty id without an error.
  EXPECT_EQ(GetUserIDByEmail(ctx, *pool, "ann@x").value(), uid);
  for (const char* none : {"a1@x", "nobody@x", "ANN@x"}) EXPECT_EQ(GetUserIDByEmail(ctx, *pool, none).value(), "");
  // The main address of a group or a redirect has no user_id to read.
  for (const char* other : {"g@x", "r@x"}) {
    auto id = GetUserIDByEmail(ctx, *pool, other);
    ASSERT_FALSE(id) << other;
    EXPECT_TRUE(trace::IsTracedError(id.error()));
  }

  EXPECT_EQ(GetUserMainEmailByID(ctx, *pool, uid).value(), "ann@x");
  // The redirect's id does own a main address, so this shows that the lookup goes by the user's id
  // and not by that of just any owner. The trace put round the error must leave ErrNoRows visible
  // to Is.
  auto none = GetUserMainEmailByID(ctx, *pool, rid);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), pgdb::ErrNoRows));
  EXPECT_TRUE(trace::IsTracedError(none.error()));

  EXPECT_EQ(GetUserMainEmailByAlternate(ctx, *pool, "a2@x").value(), std::optional<std::string>("ann@x"));
  // A user's main address, a group's alternate and an unknown address are no user's alternate: the
  // answer is nullopt, not an error.
  for (const char* no : {"ann@x", "g1@x", "nobody@x"}) {
    EXPECT_EQ(GetUserMainEmailByAlternate(ctx, *pool, no).value(), std::nullopt) << no;
  }
}

TEST_F(UsersTest, CreateStoresTheUserAndItsAddressesInOneTransaction) {
  // Texts that mean something inside an array literal arrive as they are.
  const Strings alternates = {"a,b@x", "c}d@x", "q\"e@x", "NULL", "{f}@x"};
  ASSERT_TRUE(CreateUser(ctx, *registry, kSource,
                         user("ann@x", "Ann", alternates, 250, "digest", "ignored")));
  const std::string id = One("select id::text from users");
  // The password lands as it was passed, so hashing has to happen before CreateUser is called.
  EXPECT_EQ(One("select display_name || '|' || password || '|' || quota from users"), "Ann|digest|250");
  // "NULL" is stored as text and sorts ahead of "a,b@x", which takes a database that compares text
  // by bytes.
  EXPECT_EQ(emailsOf(id), (Strings{"ann@x|true", "NULL|false", "a,b@x|false", "c}d@x|false", "q\"e@x|false",
                                   "{f}@x|false"}));
  AddGroup("G", "g@x");

  // One snapshot serves all the cases, since each of them must leave the database as it was.
  const auto before = Snapshot();
  const struct {
    const char* name;
    types::User user;
  } failing[] = {
      {"alternate equal to the main address", user("bob@x", "", Strings{"bob@x"}, 0, "p")},
      {"main address of a group", user("g@x", "", std::nullopt, 0, "p")},
      {"alternate of another user", user("bob@x", "", Strings{"b2@x", "NULL"}, 0, "p")},
  };
  // In the last case b2@x is free but "NULL" is already Ann's: neither b2@x nor a row for bob may
  // remain after the failure.
  for (const auto& c : failing) {
    const Status st = CreateUser(ctx, *registry, kSource, c.user);
    ASSERT_FALSE(st) << c.name;
    // 23505 is PostgreSQL's unique violation; the code must still be readable from the error that
    // CreateUser returns.
    EXPECT_EQ(pgdb::SQLState(st.error()), "23505") << c.name << ": " << st.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

TEST_F(UsersTest, EditChangesWhatDiffersInOrder) {
  struct Case {
    const char* name;
    types::User edit;  // Uid filled in by the loop
    // In the form of userRow: a final "true" means that the edit left updated_at alone.
    std::string wantRow;
    Strings wantEmails;
    // What EditUser prints on standard output: the delete statement with its arguments when
    // alternates go away, nothing in the other cases.
    std::string wantLine;  // with <id> for the user's id
  };
  // Each edit is held against a fresh Ann with a1@x and a2@x. In the second case the wanted list
  // is a2, a3 and "a,4": a1 is deleted, a3 and "a,4" are inserted, a2 stays. Changes to addresses
  // alone leave updated_at as it was, while a new name, quota or password moves it.
  const Case cases[] = {
      {"nothing changes",
       user("ann@x", "Ann", Strings{"a2@x", "a1@x"}),
       "Ann|digest|10|true",
       {"ann@x|true", "a1@x|false", "a2@x|false"},
       ""},
      {"alternates added and removed keep updated_at",
       user("ann@x", "Ann", Strings{"a2@x", "a3@x", "a,4@x"}),
       "Ann|digest|10|true",
       {"ann@x|true", "a,4@x|false", "a2@x|false", "a3@x|false"},
       R"(DELETE FROM "emails" WHERE "email" = any($1) AND "main" IS FALSE AND "user_id" = $2 [[a1@x] <id>])"},
      {"every alternate removed",
       user("ann@x", "Ann", std::nullopt),
       "Ann|digest|10|true",
       {"ann@x|true"},
       R"(DELETE FROM "emails" WHERE "email" = any($1) AND "main" IS FALSE AND "user_id" = $2 [[a1@x a2@x] <id>])"},
      {"main address only",
       user("anna@x", "Ann", Strings{"a1@x", "a2@x"}),
       "Ann|digest|10|true",
       {"anna@x|true", "a1@x|false", "a2@x|false"},
       ""},
      {"display name touches updated_at",
       user("ann@x", "Anne", Strings{"a1@x", "a2@x"}),
       "Anne|digest|10|false",
       {"ann@x|true", "a1@x|false", "a2@x|false"},
       ""},
      {"an equal password digest is written all the same",
       user("ann@x", "Ann", Strings{"a1@x", "a2@x"}, 10, "digest"),
       "Ann|digest|10|false",
       {"ann@x|true", "a1@x|false", "a2@x|false"},
       ""},
      {"password and quota",
       user("ann@x", "Ann", Strings{"a1@x", "a2@x"}, 0, "new"),
       "Ann|new|0|false",
       {"ann@x|true", "a1@x|false", "a2@x|false"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cascade empties the tables that refer to users as well; without it ann@x would still be
    // taken when the next case adds her.
    Exec("truncate users cascade");
    const std::string id = AddUser("ann@x", {"a1@x", "a2@x"}, "Ann");
    // A known old time has to be set after AddUser, or userRow could not tell whether the edit
    // wrote a new one.
    Exec("update users set updated_at = $1", {kPast});
    types::User edit = c.edit;
    edit.Uid = id;
    testing::internal::CaptureStdout();
    const Status st = EditUser(ctx, *registry, kSource, edit);
    // The capture ends before the first assertion: a failed ASSERT leaves the test at once, and
    // GoogleTest aborts when a second capture starts while one is open.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(userRow(id), c.wantRow);
    EXPECT_EQ(emailsOf(id), c.wantEmails);
    std::string wantLine = c.wantLine;
    if (const auto at = wantLine.find("<id>"); at != std::string::npos) wantLine.replace(at, 4, id);
    EXPECT_EQ(printed, wantLine.empty() ? "" : wantLine + "\n");
  }
}

TEST_F(UsersTest, FailedEditChangesNothing) {
  const std::string id = AddUser("ann@x", {"a1@x", "a2@x"}, "Ann");
  AddUser("bob@x");
  // The first case pins the order of an edit. It drops a1@x from the alternates and makes it the
  // main address, which would work if alternates were deleted first; the unique violation shows
  // that the main address is written while the old alternate still exists. The first two cases
  // also change the name, so a half-applied edit would show in the snapshot.
  const struct {
    const char* name;
    types::User edit;
    // The expected SQLSTATE; empty stands for ErrNoRows, which comes without a code from the
    // server.
    std::string state;
  } cases[] = {
      {"new main address is a current alternate",
       user("a1@x", "Other", Strings{"a2@x"}, 10, "", id),
       "23505"},
      {"alternate of another user",
       user("ann@x", "Other", Strings{"bob@x"}, 10, "", id),
       "23505"},
      {"no such user", user("x@x", "X", std::nullopt, 10, "", "00000000-0000-0000-0000-000000000001"), ""},
  };
  for (const auto& c : cases) {
    const auto before = Snapshot();
    // The output is captured only to keep it out of the test log.
    testing::internal::CaptureStdout();
    const Status st = EditUser(ctx, *registry, kSource, c.edit);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st) << c.name;
    if (c.state.empty()) {
      EXPECT_TRUE(Is(st.error(), pgdb::ErrNoRows)) << st.error().Message();
    } else {
      EXPECT_EQ(pgdb::SQLState(st.error()), c.state) << c.name << ": " << st.error().Message();
    }
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

TEST_F(UsersTest, DeleteCascadesAndListingSortsByMainAddress) {
  EXPECT_EQ(GetUsers(ctx, *registry, kSource).value(), std::vector<types::User>{});
  // Zed is added before Amy, so insertion order would fail the check of the sorting below.
  const std::string zed = AddUser("zed@x", {"z2@x", "z1@x"}, "Zed");
  const std::string amy = AddUser("amy@x", {}, "Amy");
  const std::string gid = AddGroup("G", "g@x");
  Exec("insert into group_member_users (group_id, member_user_id) values ($1, $2), ($1, $3)", {gid, zed, amy});

  auto users = GetUsers(ctx, *registry, kSource);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  // A user without alternates has an empty list here, not nullopt, and the password is left blank
  // in the listing.
  EXPECT_EQ((*users)[0], user("amy@x", "Amy", Strings{}, 10, "", amy));
  EXPECT_EQ((*users)[1].Email, "zed@x");
  EXPECT_EQ((*users)[1].Password, "");
  // Only the users are sorted; the order of the alternates within one user is left open.
  EXPECT_THAT((*users)[1].AlternateEmails.value(), testing::UnorderedElementsAre("z1@x", "z2@x"));

  ASSERT_TRUE(DeleteUser(ctx, *registry, kSource, zed));
  // Zed's addresses and membership go with the row, while Amy's and the group's stay.
  EXPECT_EQ(Rows("select email from emails order by 1"), (Strings{"amy@x", "g@x"}));
  EXPECT_EQ(Rows("select member_user_id::text from group_member_users"), Strings{amy});
  // An id that no user has deletes nothing.
  ASSERT_TRUE(DeleteUser(ctx, *registry, kSource, zed));
  EXPECT_EQ(One("select count(*) from users"), "1");
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::sql
