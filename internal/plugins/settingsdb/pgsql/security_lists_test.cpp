// The ban list, the failed-login counters and the sessions on the test server: the shared table
// of cases, the clean-up's gate (also across the two stores), concurrent callers over two store
// objects, and session expiry across daylight saving changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"
#include "internal/plugins/settingsdb/security_lists.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/localzone/localzone.hpp"
#include "internal/testsupport/securitytable/securitytable.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace securitytable = testsupport::securitytable;
using common::timeutil::Time;


// Knows the two list tables only: any name other than "banned" gets the failed-login column, so
// another table passed here would fail in the SQL.
std::string timeColumn(std::string_view table) { return table == "banned" ? "banned_at" : "last_attempt_at"; }

// Gives each test an opened store that is also set as the active one, because the clean-up keeps
// the time of its last run in the active store's settings. Two clocks are in play: row ages are
// measured by the server's now(), while the one-minute gate follows the wall clock that SetWall
// moves.
class SecurityListsTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store = OpenStore();
    Settings.Set(store);
  }
  void TearDown() override {
    // Runs after a skipped or failed set-up too, and comes before the base tear-down so that the
    // active store is unset first.
    Settings.Set(nullptr);
    StoreTest::TearDown();
  }

  // Sets the row's time relative to the server's now(), the clock that the expiry deletes compare
  // with, so moving the wall clock does not age a row. Table and column names cannot be bound as
  // parameters and are formatted in; the values are bound. An address without a row changes
  // nothing.
  void backdate(std::string_view table, std::string_view ip, int64_t seconds) {
    Exec(fmt::format("update {} set {} = now() - make_interval(secs => $2) where ip = $1", table, timeColumn(table)),
         {ip, seconds});
  }
  // Whole seconds since the row's time by the server's clock, rounded down, or nullopt when the
  // address has no row.
  std::optional<int64_t> age(std::string_view table, std::string_view ip) {
    auto c = Column(fmt::format("select floor(extract(epoch from now() - {}))::bigint::text from {} where ip = $1",
                                timeColumn(table), table),
                    {ip});
    if (c.empty()) return std::nullopt;
    return std::stoll(c.front());
  }
  // The wall-clock second of the last clean-up under this key, as text; empty when none was
  // recorded. PostgreSQL arrays count from 1, so [1] is the first element.
  std::vector<std::string> lastRun(std::string_view key) {
    return Column("select int_value[1]::text from settings where name = $1", {key});
  }

  std::shared_ptr<pgsqlSettingsDb> store;
};

TEST_F(SecurityListsTest, AnswersTheSharedTable) {
  // The shared cases reach this store through these hooks: backdate and age work on the rows by
  // the server's clock, setNow moves the store's wall clock along with its offset, and notFound
  // tells how a missing row is reported here.
  securitytable::RunAll(ctx, {
                                 .store = store,
                                 .backdate = [&](auto table, auto ip, auto s) { backdate(table, ip, s); },
                                 .age = [&](auto table, auto ip) { return age(table, ip); },
                                 .setNow = [&](const Time& t) { SetWall(t.Unix(), t.OffsetSeconds()); },
                                 .dropExpired = [&](const Context& c) { return store->DropExpiredAuthSessions(c); },
                                 .notFound = [](const Error& err) { return Is(err, pgdb::ErrNoRows); },
                             });
}

TEST_F(SecurityListsTest, CleanExpiredRemovesOnlyOldRowsAtMostOnceAMinute) {
  const auto bans = store->GetBanList(ctx);
  const auto counters = store->GetFailedAuthList(ctx);
  for (const char* ip : {"old", "recent", "new"}) ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, ip));
  for (const char* ip : {"old", "new"}) ASSERT_TRUE(counters->IncreaseCount(ctx, ip));
  // With a limit of 3600 seconds, 3700 is past it and 3500 is not; the 100 seconds of slack keep
  // "recent" from expiring while the test runs.
  backdate("banned", "old", 3700);
  backdate("banned", "recent", 3500);
  backdate("failed_auth", "old", 3700);

  // Kept apart because SetWall moves wallSeconds, and the later steps count from the first run.
  const int64_t first = wallSeconds;
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(Column("select ip from banned order by ip"), (std::vector<std::string>{"new", "recent"}));
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::vector<std::string>{std::to_string(first)});
  // Runs in the same wall-clock second as the ban clean-up and still deletes: each list kind has
  // its own key, so one does not hold off the other.
  ASSERT_TRUE(counters->CleanExpired(ctx, 3600));
  EXPECT_EQ(Column("select ip from failed_auth"), std::vector<std::string>{"new"});
  EXPECT_EQ(lastRun(CleanExpiredFailedAuthKey), std::vector<std::string>{std::to_string(first)});

  // From here "recent" is past the limit as well, so only the gate can keep it.
  backdate("banned", "recent", 3700);
  // After 59 seconds the call succeeds without deleting anything; after exactly 60 it runs again
  // and moves the record.
  SetWall(first + 59);
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(Column("select ip from banned order by ip"), (std::vector<std::string>{"new", "recent"}));
  SetWall(first + 60);
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(Column("select ip from banned"), std::vector<std::string>{"new"});
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::vector<std::string>{std::to_string(first + 60)});
}

// The run is recorded even when its delete fails, so a failing clean-up is not tried again on each
// call but waits out the minute like a successful one.
TEST_F(SecurityListsTest, FailedDeleteStillMovesTheRecord) {
  const auto counters = store->GetFailedAuthList(ctx);
  ASSERT_TRUE(counters->IncreaseCount(ctx, "old"));
  backdate("failed_auth", "old", 7200);
  // Renaming makes the delete fail on the server while the old row survives for the later steps.
  Exec("alter table failed_auth rename to failed_auth_away");
  auto failed = counters->CleanExpired(ctx, 3600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(pgdb::SQLState(failed.error()), "42P01") << failed.error().Message();  // undefined table
  EXPECT_EQ(lastRun(CleanExpiredFailedAuthKey), std::vector<std::string>{std::to_string(wallSeconds)});

  Exec("alter table failed_auth_away rename to failed_auth");
  SetWall(wallSeconds + 59);
  ASSERT_TRUE(counters->CleanExpired(ctx, 3600));
  EXPECT_EQ(Column("select ip from failed_auth"), std::vector<std::string>{"old"});
  // wallSeconds already stands 59 seconds after the failed run, so one more makes the full 60.
  SetWall(wallSeconds + 1);
  ASSERT_TRUE(counters->CleanExpired(ctx, 3600));
  EXPECT_TRUE(Column("select ip from failed_auth").empty());
}

TEST_F(SecurityListsTest, ConcurrentFailuresOverTwoStoresAreEachCountedOnce) {
  // 16 times 200 calls on one address must end at 3200. The upsert locks the existing row and adds
  // to its current value, so overlapping calls wait for each other instead of losing a count, even
  // when they come through different pools.
  securitytable::ExpectEachFailureCountedOnce(ctx, {store, OpenStore()}, "203.0.113.9", 16, 200);
  EXPECT_EQ(Column("select attempts::text from failed_auth where ip = '203.0.113.9'"),
            std::vector<std::string>{"3200"});
}

TEST_F(SecurityListsTest, OverlappingTakesOverTwoStoresGiveTheSessionToOne) {
  // For the callers that lose the race, a taken token looks like one that never existed: they get
  // ErrNoRows.
  securitytable::ExpectEachTokenTakenOnce(ctx, {store, OpenStore()}, 8, 100,
                                          [](const Error& err) { return Is(err, pgdb::ErrNoRows); });
  // No row is left, since taking a session also deletes it.
  EXPECT_EQ(Column("select count(*)::text from auth_sessions"), std::vector<std::string>{"0"});
}

// A malformed token must stay distinguishable from an unknown one: the server rejects the text
// before looking for a row, so the error is not ErrNoRows.
TEST_F(SecurityListsTest, TokenThatIsNoUUIDFailsWithTheServersError) {
  auto taken = store->TakeAuthSession(ctx, "not-a-uuid");
  ASSERT_FALSE(taken);
  EXPECT_FALSE(Is(taken.error(), pgdb::ErrNoRows));
  EXPECT_EQ(pgdb::SQLState(taken.error()), "22P02") << taken.error().Message();  // invalid text representation
}

using testsupport::localzone::ScopedZone;

// A week here means seven calendar days in local time, not 168 hours. From noon on 25 March at
// +01:00 it ends at noon on 1 April at +02:00, 167 hours later; from noon on 22 October it takes
// 169 hours. The store's expiry is compared with what PostgreSQL computes for the same start.
TEST_F(SecurityListsTest, ExpiryIsTheDatabasesWeekLaterAcrossDaylightSavingChanges) {
  ScopedZone zone("Europe/Berlin");
  // Around both changes of 2026 (29 March and 25 October at 01:00 UTC), also at local times the
  // target day skips (02:30 on 29 March) or has twice (02:30 on 25 October).
  const char* created[] = {
      "2026-03-22T01:30:00+01:00", "2026-03-22T02:30:00+01:00", "2026-03-22T03:30:00+01:00",
      "2026-03-25T12:00:00+01:00", "2026-03-29T01:59:59+01:00", "2026-03-29T03:00:00+02:00",
      "2026-10-18T01:30:00+02:00", "2026-10-18T02:30:00+02:00", "2026-10-18T03:30:00+02:00",
      "2026-10-22T12:00:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00",
  };
  for (const char* text : created) {
    SCOPED_TRACE(text);
    const Time at = Time::ParseRFC3339(text).value();
    // The offset goes in with the instant, because 02:30 on 25 October occurs at both +02:00 and
    // +01:00.
    SetWall(at.Unix(), at.OffsetSeconds());
    auto session = store->CreateAuthSession(ctx, "dst@example.org", "fp", "pw", false, "192.0.2.1");
    ASSERT_TRUE(session) << session.error().Message();
    EXPECT_EQ(session->CreatedAt, at);

    Time want;
    // "set local" lasts until the transaction ends, so the setting and the query must share one,
    // and the connection keeps its own zone afterwards. For a skipped time PostgreSQL moves on: 22
    // March 02:30 plus seven days gives 29 March 03:30 at +02:00. For a doubled time it picks the
    // later one, at +01:00.
    ASSERT_TRUE(pgdb::InTx(ctx, *admin, [&](pgdb::Tx& tx) -> Status {
      if (auto r = tx.Exec(ctx, "set local TimeZone = 'Europe/Berlin'"); !r) return Fail(r.error());
      auto rows = tx.Query(ctx, "select $1::timestamptz + interval '7 days'", {text});
      if (!rows) return Fail(rows.error());
      want = (*rows)[0].At<Time>(0).value();
      return {};
    }));
    EXPECT_EQ(session->ExpiresIn, want) << session->ExpiresIn.FormatRFC3339Nano() << " != " << want.FormatRFC3339Nano();
    // The offset is checked separately, so the expiry must also be expressed in the local time of
    // the target day.
    EXPECT_EQ(session->ExpiresIn.OffsetSeconds(), want.OffsetSeconds());

    // Reads the expiry back from the table, and removes the session before the next start time is
    // tried.
    auto taken = store->TakeAuthSession(ctx, session->RefreshToken);
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(taken->ExpiresIn, want) << "stored as made";
  }
}

TEST_F(SecurityListsTest, StoredSessionCarriesTheDatabasesCreationTime) {
  auto made = store->CreateAuthSession(ctx, "ann@example.org", "fp", "crypted", true, "192.0.2.7");
  ASSERT_TRUE(made) << made.error().Message();
  // Joins the row into one string, so a single comparison covers the columns and that there is
  // exactly one row. The last "t" says that created_at lies within 5 seconds of the server's
  // now().
  EXPECT_EQ(Column("select concat_ws('/', email, fingerprint, refresh_token, password_crypted, is_admin, ip, "
                   "abs(extract(epoch from now() - created_at)) < 5) from auth_sessions"),
            std::vector<std::string>{"ann@example.org/fp/" + made->RefreshToken + "/crypted/t/192.0.2.7/t"});
  // Read before the take, as the reference for the stored creation time; the 5 seconds allowed
  // below cover the time between the statements.
  const auto dbNow = Column("select now()::text");
  auto taken = store->TakeAuthSession(ctx, made->RefreshToken);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_GT(taken->ID, 0);
  EXPECT_EQ(taken->ExpiresIn, made->ExpiresIn);
  EXPECT_LE(std::abs(taken->CreatedAt.Unix() - pgdb::ParseTimestamp(dbNow.at(0)).value().Unix()), 5)
      << "the database's clock, not the store's wall clock (" << made->CreatedAt.FormatRFC3339Nano() << ")";
}

// The lists hold the store weakly and ask it for its pool on each call, so list objects made
// earlier survive a reopening and start failing once the store is closed.
TEST_F(SecurityListsTest, ListsFollowTheStoresPoolAndFailWithoutOne) {
  const auto bans = store->GetBanList(ctx);
  const auto counters = store->GetFailedAuthList(ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "192.0.2.1"));
  // Opening again replaces (and closes) the pool the lists were made with.
  ASSERT_TRUE(store->Open(ctx, Params()));
  EXPECT_EQ(bans->IsBanned(ctx, "192.0.2.1").value_or(false), true);
  EXPECT_EQ(counters->IncreaseCount(ctx, "192.0.2.1").value_or(0), 1);

  // The fixture still owns the store, so the lists can reach it; ErrNotOpen comes from its having
  // no pool, not from the store being gone.
  ASSERT_TRUE(store->Close(ctx));
  auto closed = bans->IsBanned(ctx, "192.0.2.1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrNotOpen));
  EXPECT_TRUE(Is(counters->Remove(ctx, "192.0.2.1").error(), ErrNotOpen));
  EXPECT_TRUE(Is(store->CountAuthSessions(ctx, "a@b").error(), ErrNotOpen));
  EXPECT_TRUE(Is(store->CreateAuthSession(ctx, "a@b", "fp", "pw", false, "ip").error(), ErrNotOpen));
}

// Both real stores: the clean-up's record lives in the active store, whichever list runs.
class CleanUpAcrossStoresTest : public testsupport::storepair::SettingsStoresTest {};

TEST_F(CleanUpAcrossStoresTest, ARecentRecordInTheActiveStoreHoldsOffTheOtherStoresList) {
  Settings.Set(source);  // the SQLite store
  auto sqliteBans = source->GetBanList(ctx);
  auto pgBans = target->GetBanList(ctx);
  ASSERT_TRUE(sqliteBans->BanOrUpdateBanTime(ctx, "old"));
  ASSERT_TRUE(pgBans->BanOrUpdateBanTime(ctx, "old"));
  // Both rows are made two hours old, well past the 3600 seconds used below, so a row that stays
  // can only have been kept by the gate.
  ASSERT_TRUE(admin->Exec(ctx, "update banned set banned_at = now() - interval '2 hours'"));
  testsupport::storepair::QueryRows(ctx, (dir / "settingsdb.sqlite3").string(),
                                    "update banned set banned_at = datetime(current_timestamp, '-7200 seconds')");

  // The order matters: the PostgreSQL list finds no record yet, so it deletes its row and leaves
  // the record that stops the SQLite list next.
  ASSERT_TRUE(pgBans->CleanExpired(ctx, 3600));
  auto pgLeft = admin->Query(ctx, "select ip from banned");
  ASSERT_TRUE(pgLeft);
  EXPECT_EQ(pgLeft->Size(), 0u);
  EXPECT_EQ(sourceRows("security|").size(), 1u) << "the PostgreSQL list recorded its run in the SQLite store";
  EXPECT_TRUE(targetRows("security|").empty());

  // Reports success although it deleted nothing, so the row itself has to be checked to see that
  // the gate held.
  ASSERT_TRUE(sqliteBans->CleanExpired(ctx, 3600));
  EXPECT_EQ(testsupport::storepair::QueryRows(ctx, (dir / "settingsdb.sqlite3").string(), "select ip from banned"),
            std::vector<std::string>{"old"})
      << "the SQLite list found the record under 60 seconds old";
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
