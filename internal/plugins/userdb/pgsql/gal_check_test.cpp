// The global address list over testdata/directory.sql, the domain rename with wildcard
// characters in domains, and the connection check on an empty database and with a role that may
// not create tables.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/directory_fixture_test.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"

namespace vesk::plugins::userdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Builds a complete expected value, so comparing with it also checks that the alternates are empty
// where none are given.
types::GALObjectInfo entry(std::string email, std::string name, Strings alternates = {}) {
  types::GALObjectInfo info;
  info.Email = std::move(email);
  info.DisplayName = std::move(name);
  info.AltEmails = std::move(alternates);
  return info;
}

// Whether `now` is not empty and holds none of `earlier` (sessions of closed pools may take a
// moment to leave the server's list).
bool disjoint(const Strings& now, const Strings& earlier) {
  // No sessions at all would make none_of true, yet it proves no reconnect, so it counts as not
  // done.
  if (now.empty()) return false;
  return std::none_of(now.begin(), now.end(),
                      [&](const std::string& pid) { return std::count(earlier.begin(), earlier.end(), pid) > 0; });
}

bool eventually(const std::function<bool()>& done) {
  // Up to 100 tries 50 ms apart give the condition about five seconds, and one last try follows
  // the final sleep.
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

using GalTest = FilledDirectoryTest;

TEST_F(GalTest, OneEntryByAddress) {
  auto ann = udb.GetGALObjectInfo(ctx, kSource, " ANN@example.com ");
  // Two layers are checked: the call must succeed and its optional must hold an entry.
  ASSERT_TRUE(ann && *ann) << (ann ? "none" : ann.error().Message());
  EXPECT_EQ((*ann)->Email, "ann@example.com");
  EXPECT_EQ((*ann)->DisplayName, "Ann");
  // The order of the alternates is not part of the contract, so they are compared as a set.
  EXPECT_THAT((*ann)->AltEmails, UnorderedElementsAreArray({"ann.a@example.com", "ann.b@example.com"}));

  EXPECT_EQ(udb.GetGALObjectInfo(ctx, kSource, "Top@example.com").value(), entry("top@example.com", "top"));
  EXPECT_EQ(udb.GetGALObjectInfo(ctx, kSource, "fwd@example.com").value(), entry("fwd@example.com", "Forward"));
  EXPECT_EQ(udb.GetGALObjectInfo(ctx, kSource, "carl@example.com").value(), entry("carl@example.com", "Carl"));
  for (const char* none : {"ann.a@example.com", "top.alt@example.com", "nobody@example.com", ""}) {
    auto got = udb.GetGALObjectInfo(ctx, kSource, none);
    ASSERT_FALSE(got) << none;
    EXPECT_THAT(got.error().Message(), StartsWith("no user with this email \n\nTRACE:")) << none;
  }
}

TEST_F(GalTest, WholeListIsGroupsThenUsersThenRedirectsWithoutAlternates) {
  auto all = udb.GetGALAllObjectsInfos(ctx, kSource);
  ASSERT_TRUE(all) << all.error().Message();
  // Copies n entries starting at from, so each kind can be compared by itself: groups at 0 to 6,
  // users at 7 to 13, redirects at 14 and 15.
  const auto kinds = [](const std::vector<types::GALObjectInfo>& list, size_t from, size_t n) {
    return std::vector<types::GALObjectInfo>(list.begin() + from, list.begin() + from + n);
  };
  // Has to be a fatal check, since the slices below would run past the end of a shorter list.
  ASSERT_EQ(all->size(), 7u + 7u + 2u);
  EXPECT_THAT(kinds(*all, 0, 7),
              UnorderedElementsAreArray({entry("top@example.com", "top"), entry("mid@example.com", "mid"),
                                         entry("low@example.com", "low"), entry("self@example.com", "self"),
                                         entry("ga@example.com", "ga"), entry("gb@example.com", "gb"),
                                         entry("lonely@example.com", "lonely")}));
  // Ann's entry has no alternates here although the single lookup returns two.
  EXPECT_THAT(kinds(*all, 7, 7),
              UnorderedElementsAreArray({entry("ann@example.com", "Ann"), entry("bob@example.com", "Bob"),
                                         entry("carl@example.com", "Carl"), entry("dan@example.com", "Dan"),
                                         entry("eve@example.com", "Eve"), entry("fay@example.com", "Fay"),
                                         entry("nopw@example.com", "No Password")}));
  EXPECT_THAT(kinds(*all, 14, 2), UnorderedElementsAreArray({entry("fwd@example.com", "Forward"),
                                                             entry("fwd2@example.com", "Forward two")}));
}

TEST_F(DirectoryTest, WholeListOfAnEmptyDirectoryIsEmpty) {
  EXPECT_EQ(udb.GetGALAllObjectsInfos(ctx, kSource).value(), std::vector<types::GALObjectInfo>{});
}

class RenameDomainTest : public DirectoryTest {
protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(R"(
      with u as (insert into users (password, display_name) values ('x', 'U') returning id)
      insert into emails (email, main, user_id)
      select e, e = 'x@abc.ru', id from u,
        unnest(array['x@abc.ru', 'x2@abc.ru', 'y@a_c.ru', 'z@%', 'q@sub.abc.ru', 'p@abc.ru.org', 'b\s@b\s']) e;
      with r as (insert into redirects (name, destinations) values ('R', array['x@abc.ru']) returning id)
      insert into emails (email, main, redirect_id) select 'r@abc.ru', true, id from r;)");
  }
  Strings Addresses() {
    // The "(main)" mark makes a lost or moved main flag visible as a changed line. Collation "C"
    // sorts by bytes like std::string, which set_difference below relies on.
    return Rows("select a from (select email || case when main then ' (main)' else '' end as a from emails) t "
                "order by a collate \"C\"");
  }
};

TEST_F(RenameDomainTest, EachRenameMovesOnlyTheAddressesOfItsOwnDomain) {
  struct Case {
    const char* from;
    const char* to;
    Strings moved;  // the addresses after the rename that were not there before
  };
  // The cases run one after another on the same data, so each starts from what the previous one
  // left. In the second, an "_" acting as a wildcard would also move the three abc.ru addresses,
  // and the third would then find none.
  const Case cases[] = {
      {"%", "pct.ru", {"z@pct.ru"}},                        // "%" is no wildcard
      {" A_C.RU ", "new.ru", {"y@new.ru"}},                  // "_" is no wildcard
      {"ABC.ru", " Renamed.RU ", {"r@renamed.ru (main)", "x2@renamed.ru", "x@renamed.ru (main)"}},
      {"b\\s", "bs.ru", {"b\\s@bs.ru"}},                     // nor is the escape character
      {"unknown.ru", "other.ru", {}},
  };
  for (const auto& c : cases) {
    const Strings before = Addresses();
    auto st = udb.RenameDomain(ctx, kSource, c.from, c.to);
    ASSERT_TRUE(st) << c.from << ": " << st.error().Message();
    const Strings after = Addresses();
    Strings added;
    // Both lists must be sorted the same way. What remains is the lines present only after the
    // rename, so an address moved by mistake shows up here too.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added, c.moved) << c.from;
    // With the size unchanged, a rename has neither dropped an address nor left the old one beside
    // the new.
    EXPECT_EQ(after.size(), before.size());
  }
  // Destinations are not addresses of this table: they keep their text.
  EXPECT_EQ(One("select destinations::text from redirects"), "{x@abc.ru}");
  EXPECT_EQ(Addresses(), (Strings{"b\\s@bs.ru", "p@abc.ru.org", "q@sub.abc.ru", "r@renamed.ru (main)", "x2@renamed.ru",
                                  "x@renamed.ru (main)", "y@new.ru", "z@pct.ru"}));
}

TEST_F(RenameDomainTest, ANewDomainInUseChangesNothing) {
  const Strings before = Snapshot();
  // Each new domain is already taken once normalised. "ABC.RU" is the old domain itself, "%" is
  // held literally by z@%, and nothing.ru has no addresses to move, yet the call still fails
  // because sub.abc.ru is in use.
  for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"abc.ru", "a_c.ru"}, {"abc.ru", "ABC.RU"}, {"a_c.ru", "%"}, {"nothing.ru", " Sub.ABC.ru"}}) {
    auto st = udb.RenameDomain(ctx, kSource, from, to);
    ASSERT_FALSE(st) << from << " -> " << to;
    EXPECT_TRUE(Is(st.error(), sql::ErrNewDomainAlreadyExists)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), StartsWith("new domain already exists \n\nTRACE:"));
  }
  // Compares whole tables and not just addresses, so a partial change anywhere in the directory
  // would show.
  EXPECT_EQ(Snapshot(), before);
  // An "_" in the new domain matches only itself: "ab_.ru" is not taken by "abc.ru".
  ASSERT_TRUE(udb.RenameDomain(ctx, kSource, "sub.abc.ru", "ab_.ru"));
  // Here "%" is meant as a wildcard: it finds the one address starting with q@ whatever its domain
  // has become.
  EXPECT_EQ(One("select email from emails where email like 'q@%'"), "q@ab_.ru");
}

TEST_F(DirectoryTest, CheckOnAnEmptyDatabaseLeavesTheSchemaAndReconnects) {
  // A source never connected before: Check migrates its database itself.
  ConnParams p = Params();
  auto fresh = testsupport::pgtest::TempDatabase::Create("vesk_check");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // Only the database name differs from the fixture's record; server and user stay the same.
  p.Db = fresh->Name();
  SetParams("fresh", p);
  ASSERT_TRUE(udb.Check(ctx, "fresh", "unused"));
  auto freshAdmin = pgdb::Conn::Connect(ctx, fresh->ConnConfig());
  ASSERT_TRUE(freshAdmin);
  auto tables = freshAdmin->Query(
      ctx, "select string_agg(tablename, ',' order by tablename collate \"C\") from pg_tables where schemaname = 'public'");
  ASSERT_TRUE(tables);
  // The exact list proves two things: the migration has run, and the check's own table foo is
  // gone.
  EXPECT_EQ((*tables)[0].At<std::string>(0).value(),
            "emails,group_member_groups,group_member_users,groups,redirects,schema_migrations,users");

  // The source's pool was dropped even though the check passed: the next lookup gets a new one.
  const std::string sessions =
      "select pid::text from pg_stat_activity where datname = $1 and pid <> pg_backend_pid() order by 1";
  // These are the sessions of the pool that the lookup in SetUp opened. The query leaves out the
  // admin connection, which would otherwise appear before and after and never let the lists become
  // disjoint.
  const Strings before = Rows(sessions, {db->Name()});
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(udb.Check(ctx, kSource, ""));
  // Check has only removed the pool, so it takes this lookup to open new sessions.
  ASSERT_TRUE(udb.NormalEmail(ctx, kSource, "x@y.z"));
  EXPECT_TRUE(eventually([&] { return disjoint(Rows(sessions, {db->Name()}), before); }))
      << "sessions before: " << before.size();
}

TEST_F(DirectoryTest, CheckWithoutCreateFailsAndTheNextLookupConnectsAnew) {
  // The owner migrated the database (SetUp); the limited role may only read and write it.
  const std::string role = LimitedRole("pw");
  ConnParams p = Params();
  p.User = role;
  p.Pass = "pw";
  SetParams("limited", p);
  // Connects as the limited role, which shows that an already migrated database needs no right to
  // create, and opens the sessions to compare with later.
  ASSERT_TRUE(udb.NormalEmail(ctx, "limited", "x@y.z"));
  const Strings first = Sessions(role);
  ASSERT_FALSE(first.empty());

  auto st = udb.Check(ctx, "limited", "");
  ASSERT_FALSE(st);
  // 42501 is PostgreSQL's code for insufficient privilege. It is still readable through the trace
  // that Check puts around the error.
  EXPECT_EQ(pgdb::SQLState(st.error()), "42501") << st.error().Message();
  // Asked over the admin connection, so the answer doesn't depend on what the limited role may
  // see.
  EXPECT_EQ(Rows("select tablename from pg_tables where tablename = 'foo'"), Strings{});

  ASSERT_TRUE(udb.NormalEmail(ctx, "limited", "x@y.z"));
  // The failed check must drop the pool just as a passed one does. Old sessions can linger on the
  // server for a moment, hence the polling.
  EXPECT_TRUE(eventually([&] { return disjoint(Sessions(role), first); }));
}

TEST_F(DirectoryTest, CheckOfAnUnreachableSourceFailsWithTheConnectError) {
  // No record was ever written for this id, so getting the pool already fails and no table is
  // tried.
  auto st = udb.Check(ctx, "unlisted", "");
  ASSERT_FALSE(st);
  // The trace is stripped first, so the message can be compared whole and not just by its
  // beginning.
  EXPECT_EQ(trace::UnTrace(st.error()).Message(), "no settings for this source id");
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql
