// The ban list, the failed-login counters and the sessions on a SQLite file: the shared table of
// cases, the clean-up's gate, concurrent callers, and how sessions are stored.
#include <latch>
#include <thread>

#include "internal/plugins/settingsdb/security_lists.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/store_fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/securitytable/securitytable.hpp"

namespace vesk::plugins::settingsdb::sqlite {
namespace {

namespace securitytable = testsupport::securitytable;

// Makes the store under test the active settings store as well, so the clean-up's record of its
// last run lands in the same database file and can be read with SQL.
class SQLiteSecurityTest : public SQLiteStoreTest {
protected:
  void SetUp() override {
    SQLiteStoreTest::SetUp();
    openStore();
    Settings.Set(store);
  }
  void TearDown() override {
    // Cleared before the base takes the store down, so that the global no longer refers to it.
    Settings.Set(nullptr);
    SQLiteStoreTest::TearDown();
  }

  // Every table name other than "banned" is taken to mean failed_auth.
  static std::string_view timeColumn(std::string_view table) {
    return table == "banned" ? "banned_at" : "last_attempt_at";
  }
  // The tests' own addresses are plain literals.
  void backdate(std::string_view table, std::string_view ip, int64_t seconds) {
    // Rows are stamped by SQLite's current_timestamp, not by the fixture's clock, so moving now
    // does not age them; their time has to be rewritten, in the same text form that the clean-up
    // compares.
    exec(fmt::format("update {} set {} = datetime(current_timestamp, '-{} seconds') where ip = '{}'", table,
                     timeColumn(table), seconds, ip));
  }
  // Seconds since the row's stamp by SQLite's clock. No row gives nullopt, which keeps it apart
  // from an age of 0.
  std::optional<int64_t> age(std::string_view table, std::string_view ip) {
    auto r = rows(fmt::format("select strftime('%s', 'now') - strftime('%s', {}) from {} where ip = '{}'",
                              timeColumn(table), table, ip));
    if (r.empty()) return std::nullopt;
    return std::stoll(r.front());
  }
  // The time of the last clean-up, stored as an integer setting under key; "none" when no run was
  // recorded.
  std::string lastRun(std::string_view key) {
    auto r = rows(fmt::format("select p.int_value from names n join param_values p on p.name_id = n.id "
                              "where n.name = '{}'",
                              key));
    return r.empty() ? "none" : r.front();
  }
};

TEST_F(SQLiteSecurityTest, AnswersTheSharedTable) {
  // The shared cases know nothing of SQLite: they age rows, read ages, set the clock and drop
  // sessions through these hooks.
  securitytable::RunAll(ctx, {
                                 .store = store,
                                 .backdate = [&](auto table, auto ip, auto s) { backdate(table, ip, s); },
                                 .age = [&](auto table, auto ip) { return age(table, ip); },
                                 .setNow = [&](const Time& t) { now = t.Unix(); },
                                 .dropExpired = [&](const Context& c) { return store->DropExpiredAuthSessions(c); },
                                 .notFound =
                                     [](const Error& err) {
                                       // Asks for both the error's identity and its exact text, so
                                       // neither a wrapped message nor a lookalike passes.
                                       return Is(err, ErrSessionNotFound) && text(err) == "session not found";
                                     },
                             });
}

TEST_F(SQLiteSecurityTest, CleanExpiredRemovesOnlyOldRowsAtMostOnceAMinute) {
  const auto bans = store->GetBanList(ctx);
  const auto counters = store->GetFailedAuthList(ctx);
  for (const char* ip : {"old", "recent", "new"}) ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, ip));
  for (const char* ip : {"old", "new"}) ASSERT_TRUE(counters->IncreaseCount(ctx, ip));
  backdate("banned", "old", 3700);
  backdate("banned", "recent", 3500);
  backdate("failed_auth", "old", 3700);

  // With a limit of 3600 seconds only "old", at 3700, goes; "recent", at 3500, and "new" stay.
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(rows("select ip from banned order by ip"), (std::vector<std::string>{"new", "recent"}));
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::to_string(now));
  // The counters keep a record of their own.
  ASSERT_TRUE(counters->CleanExpired(ctx, 3600));
  EXPECT_EQ(rows("select ip from failed_auth"), std::vector<std::string>{"new"});
  EXPECT_EQ(lastRun(CleanExpiredFailedAuthKey), std::to_string(now));

  // Now "recent" is past the limit too, so only the once-a-minute gate can keep it: at 59 seconds
  // it is still there, at 60 it goes. The gate follows now, while the age of a row follows
  // SQLite's clock.
  backdate("banned", "recent", 3700);
  const int64_t first = now;
  now = first + 59;
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(rows("select ip from banned order by ip"), (std::vector<std::string>{"new", "recent"}))
      << "59 seconds after the last run nothing is deleted";
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::to_string(first));
  now = first + 60;
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(rows("select ip from banned"), std::vector<std::string>{"new"});
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::to_string(first + 60));
}

TEST_F(SQLiteSecurityTest, FailedDeleteStillMovesTheRecord) {
  const auto bans = store->GetBanList(ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "old"));
  backdate("banned", "old", 7200);
  // Renaming the table makes the delete fail while the settings tables, which hold the record,
  // still work.
  exec("alter table banned rename to banned_away");
  auto failed = bans->CleanExpired(ctx, 3600);
  ASSERT_FALSE(failed);
  EXPECT_NE(text(failed.error()).find("no such table: banned"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(lastRun(CleanExpiredBannedKey), std::to_string(now));

  exec("alter table banned_away rename to banned");
  now += 30;
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600)) << "the record of the failed run holds the next one off";
  EXPECT_EQ(rows("select ip from banned"), std::vector<std::string>{"old"});
  // Now 60 seconds after the failed run, so the gate opens again and the old row goes at last.
  now += 30;
  ASSERT_TRUE(bans->CleanExpired(ctx, 3600));
  EXPECT_TRUE(rows("select ip from banned").empty());
}

TEST_F(SQLiteSecurityTest, FailedReadOfTheRecordDeletesNothing) {
  auto active = std::make_shared<testsupport::memsettings::Store>();
  // Only GetInt fails, the call that reads the last run. The error reaches the caller, which shows
  // that the record comes from the active settings store and not from the store that made the
  // list.
  active->SetFault([](std::string_view op, std::string_view) {
    return op == "GetInt" ? NewError("settings unreachable") : Error();
  });
  Settings.Set(active);
  const auto bans = store->GetBanList(ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "old"));
  backdate("banned", "old", 7200);
  auto st = bans->CleanExpired(ctx, 3600);
  ASSERT_FALSE(st);
  EXPECT_EQ(text(st.error()), "settings unreachable");
  EXPECT_EQ(rows("select ip from banned"), std::vector<std::string>{"old"});
}

TEST_F(SQLiteSecurityTest, CallerFindingACleanUpRunningReturnsAtOnce) {
  // The active store holds the first clean-up inside its read of the record.
  auto active = std::make_shared<testsupport::memsettings::Store>();
  // The first latch tells that the clean-up has reached its read of the record; the second holds
  // it there until the checks are done.
  std::latch entered(1), release(1);
  active->SetFault([&](std::string_view op, std::string_view key) {
    // Only the ban list's key is held up, so the clean-up of the failed logins passes through the
    // same store unhindered.
    if (op == "GetInt" && key == CleanExpiredBannedKey) {
      entered.count_down();
      release.wait();
    }
    return Error();
  });
  Settings.Set(active);
  const auto bans = store->GetBanList(ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "old"));
  backdate("banned", "old", 7200);

  std::jthread first([&] { EXPECT_TRUE(bans->CleanExpired(ctx, 3600)); });
  // Without this wait the second call could come first, take the lock itself and then block on
  // release for good.
  entered.wait();
  // Through another list object of the same kind, even of another store: the lock is the process's.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(store->GetBanList(ctx)->CleanExpired(ctx, 3600));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The second caller got success although nothing was deleted: a clean-up already running counts
  // as done.
  EXPECT_EQ(rows("select ip from banned"), std::vector<std::string>{"old"});
  // The other kind has a lock of its own.
  EXPECT_TRUE(store->GetFailedAuthList(ctx)->CleanExpired(ctx, 3600));
  release.count_down();
  first.join();
  EXPECT_TRUE(rows("select ip from banned").empty());
  // Each comparison adds 0 or 1, so this counts the reads of the ban list's record alone.
  int reads = 0;
  for (const auto& call : active->Calls()) reads += call.Op == "GetInt" && call.Key == CleanExpiredBannedKey;
  EXPECT_EQ(reads, 1) << "the caller that found the lock held read nothing";
}

TEST_F(SQLiteSecurityTest, ConcurrentFailuresOfOneAddressAreEachCountedOnce) {
  // The store's writers wait for the database's write lock, so none fails with SQLITE_BUSY.
  securitytable::ExpectEachFailureCountedOnce(ctx, {store}, "203.0.113.9", 16, 200);
  // 16 * 200 = 3200; a single lost update would leave the count lower.
  EXPECT_EQ(rows("select attempts from failed_auth where ip = '203.0.113.9'"), std::vector<std::string>{"3200"});
}

TEST_F(SQLiteSecurityTest, OverlappingTakesOfOneTokenGiveTheSessionToOne) {
  // Reading a session and deleting it must be one step, or two callers could both receive it. The
  // losers see ErrSessionNotFound, and no row is left over.
  securitytable::ExpectEachTokenTakenOnce(ctx, {store}, 8, 100,
                                          [](const Error& err) { return Is(err, ErrSessionNotFound); });
  EXPECT_EQ(rows("select count(*) from auth_sessions"), std::vector<std::string>{"0"});
}

TEST_F(SQLiteSecurityTest, SessionsAreStoredInWholeSecondsAndReadInTheLocalZone) {
  now = 1'780'000'000;
  auto made = store->CreateAuthSession(ctx, "ann@example.org", "fp", "crypted", true, "192.0.2.7");
  ASSERT_TRUE(made) << made.error().Message();
  // The store makes up the token itself, so it is compared inside the query and shows as 1. The
  // lifetime is taken from the returned session, because its length in seconds can vary.
  EXPECT_EQ(rows("select email, fingerprint, refresh_token = '" + made->RefreshToken +
                 "', expires_in - created_at, created_at, password_crypted, is_admin, ip from auth_sessions"),
            std::vector<std::string>{"ann@example.org/fp/1/" + std::to_string(made->ExpiresIn.Unix() - now) +
                                     "/1780000000/crypted/1/192.0.2.7"});
  auto taken = store->TakeAuthSession(ctx, made->RefreshToken);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->CreatedAt.Unix(), 1'780'000'000);
  // Only whole Unix seconds are stored; the offset is worked out again for each instant, so the
  // creation and the expiry can have different ones across a clock change.
  EXPECT_EQ(taken->CreatedAt.OffsetSeconds(), common::timeutil::LocalOffsetAt(1'780'000'000));
  EXPECT_EQ(taken->ExpiresIn.OffsetSeconds(), common::timeutil::LocalOffsetAt(taken->ExpiresIn.Unix()));
  // Seven calendar days, which are 604800 seconds only when the local offset does not change in
  // between.
  EXPECT_EQ(taken->ExpiresIn, common::timeutil::AddLocalDays(taken->CreatedAt, 7));
  // The returned session is given the stored row's ID, so that the comparison turns on the other
  // fields.
  made->ID = taken->ID;
  EXPECT_EQ(*taken, *made);
}

TEST_F(SQLiteSecurityTest, OpenStoreRunsThePurgeOfExpiredSessions) {
  Options opts;
  // Short enough for the purge to fall due many times within the test.
  opts.purgeInterval = std::chrono::milliseconds(20);
  auto purging = newStore(opts);
  ASSERT_TRUE(open(*purging));
  ASSERT_TRUE(purging->CreateAuthSession(ctx, "old@example.org", "fp", "pw", false, "192.0.2.1"));
  // Eight days on, past the seven days a session lives.
  now += 8 * 86400;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A failed count gives -1, so an error is not mistaken for an empty table. The loop polls for up
  // to five seconds, and the check after it decides.
  while (purging->CountAuthSessions(ctx, "old@example.org").value_or(-1) != 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(purging->CountAuthSessions(ctx, "old@example.org").value_or(-1), 0);
  EXPECT_TRUE(purging->Close(ctx));
}

TEST_F(SQLiteSecurityTest, ListsFollowTheStoreAcrossReopenAndFailOnceItIsGone) {
  const auto bans = store->GetBanList(ctx);
  const auto counters = store->GetFailedAuthList(ctx);
  ASSERT_TRUE(store->Close(ctx));
  // The store still exists but has no pool, so a read and a write both answer EmptyPoolErr.
  auto closed = bans->IsBanned(ctx, "192.0.2.1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), EmptyPoolErr));
  EXPECT_TRUE(Is(counters->IncreaseCount(ctx, "192.0.2.1").error(), EmptyPoolErr));

  openStore();
  // The same list objects work again, since they look up the store's pool at each call and keep
  // none of their own.
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "192.0.2.1"));
  EXPECT_EQ(counters->IncreaseCount(ctx, "192.0.2.1").value_or(0), 1);
  EXPECT_EQ(rows("select ip from banned"), std::vector<std::string>{"192.0.2.1"});

  // The global must let go of the store first, or reset() would not release the last reference and
  // the store would live on.
  Settings.Set(nullptr);
  ASSERT_TRUE(store->Close(ctx));
  store.reset();
  // Here the list's weak pointer can no longer be locked; the error reads the same as for a closed
  // store.
  auto gone = bans->UnBan(ctx, "192.0.2.1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(text(gone.error()), "pool is empty");
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite
