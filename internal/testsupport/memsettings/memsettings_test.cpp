/*
 * Drives the settings store through its public calls: each test gets a new Store, writes to it and
 * reads the outcome back through the same object. The basic fixture serves typed values, injected
 * faults, plugin calls, sessions and named locks. Two derived fixtures replace the clock of the
 * settingsdb code, so that stored timestamps and ages can be compared exactly, and take it out
 * again in TearDown. The list tests also make their store the active one, because the clean-up job
 * keeps its last run time there.
 */
#include "internal/testsupport/memsettings/memsettings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::testsupport::memsettings {
namespace {

namespace trace = common::trace;
using common::timeutil::Time;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so keys, sessions and locks do not carry
// over. The store is held by shared_ptr because ScopedActive in ListsTest is given that pointer.
class StoreTest : public ::testing::Test {
protected:
  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
};

TEST_F(StoreTest, UnsetAndDeletedSettingsReadAsZeroValues) {
  // The same key is written under two types, so the single Del below has to clear both of them.
  ASSERT_TRUE(store->SetInt(ctx, "n", 5));
  ASSERT_TRUE(store->SetStringList(ctx, "n", Strings{"a"}));
  EXPECT_EQ(store->GetBool(ctx, "n"), false);  // written only as other types
  ASSERT_TRUE(store->Del(ctx, "n"));
  EXPECT_EQ(store->GetInt(ctx, "n"), 0);
  EXPECT_EQ(store->GetStringList(ctx, "n"), Strings{});
  EXPECT_EQ(store->GetString(ctx, "never"), "");
  EXPECT_EQ(store->GetFloat(ctx, "never"), 0.0);
  // Shows that Del leaves no entry behind; the zero values read above would look the same if it
  // did.
  EXPECT_FALSE(store->Stored("n"));
}

TEST_F(StoreTest, SingleValuesAndListsShareTheirTypesColumn) {
  // A single read of a list gives its first element, here 7 of {7, 9}; a single write reads back
  // as a list of one.
  ASSERT_TRUE(store->SetIntList(ctx, "i", std::vector<int64_t>{7, 9}));
  EXPECT_EQ(store->GetInt(ctx, "i"), 7);
  ASSERT_TRUE(store->SetString(ctx, "s", "one"));
  EXPECT_EQ(store->GetStringList(ctx, "s"), Strings{"one"});
}

TEST_F(StoreTest, StringValuesAreNormalisedOnWrite) {
  // A single string loses only its outer spaces: the letter case and the two inner spaces stay.
  ASSERT_TRUE(store->SetString(ctx, "s", "  Keep Inner  Case "));
  EXPECT_EQ(store->GetString(ctx, "s"), "Keep Inner  Case");
  // List elements are treated more strictly: all spaces go, letters become lower case and an
  // element left empty is dropped, so " Fo o.ORG " becomes "foo.org" and "" disappears.
  ASSERT_TRUE(store->SetStringList(ctx, "l", Strings{" Fo o.ORG ", "", "bar.net"}));
  EXPECT_EQ(store->GetStringList(ctx, "l"), (Strings{"foo.org", "bar.net"}));

  store->ClearCalls();
  ASSERT_TRUE(store->StrListAppend(ctx, "l", "   "));  // nothing to append
  // Appending does not look for duplicates, so "bar.net" is now stored twice. The one exclusion
  // below removes both copies, and its argument is normalised like the stored values.
  ASSERT_TRUE(store->StrListAppend(ctx, "l", " BAR.net"));
  EXPECT_EQ(store->GetStringList(ctx, "l"), (Strings{"foo.org", "bar.net", "bar.net"}));
  EXPECT_TRUE(store->StrListContains(ctx, "l", " Fo O.org"));
  ASSERT_TRUE(store->StrListExclude(ctx, "l", "Bar.Net"));
  EXPECT_EQ(store->GetStringList(ctx, "l"), Strings{"foo.org"});
  ASSERT_TRUE(store->StrListAppend(ctx, "new", "X"));  // creates the list
  EXPECT_EQ(store->GetStringList(ctx, "new"), Strings{"x"});
}

TEST_F(StoreTest, NumberListsAppendExcludeAndContain) {
  // The first append creates the list, the second keeps the duplicate, and one exclusion takes out
  // both fives.
  ASSERT_TRUE(store->IntListAppend(ctx, "i", 5));
  ASSERT_TRUE(store->IntListAppend(ctx, "i", 5));
  EXPECT_EQ(store->GetIntList(ctx, "i"), (std::vector<int64_t>{5, 5}));
  ASSERT_TRUE(store->IntListExclude(ctx, "i", 5));
  EXPECT_FALSE(store->IntListContains(ctx, "i", 5));
  ASSERT_TRUE(store->FloatListAppend(ctx, "f", 1.5));
  EXPECT_TRUE(store->FloatListContains(ctx, "f", 1.5));
  ASSERT_TRUE(store->FloatListExclude(ctx, "f", 1.5));
  EXPECT_EQ(store->GetFloatList(ctx, "f"), std::vector<double>{});
}

TEST_F(StoreTest, FaultsFailOperationsAndContainsReadsFalse) {
  ASSERT_TRUE(store->StrListAppend(ctx, "l", "x"));
  // The hook gets the operation's name and its key before the result is decided. An empty Error
  // lets the operation go on, so only calls on "l" fail.
  store->SetFault([](std::string_view op, std::string_view key) {
    return key == "l" ? NewError(std::string(op) + " failed") : Error();
  });
  // "x" is in the list, so the false comes from the fault: a failed read counts as not contained.
  EXPECT_FALSE(store->StrListContains(ctx, "l", "x"));
  EXPECT_EQ(store->GetStringList(ctx, "l").error().Message(), "GetStringList failed");
  // A Result converts to true on success, whatever its value; the key was never set and still
  // reads without error.
  EXPECT_TRUE(store->GetString(ctx, "other"));
}

TEST_F(StoreTest, BasePluginOperations) {
  EXPECT_EQ(store->GetPType(ctx), 4);
  EXPECT_EQ(store->GetName(ctx), "memSettingsDB");
  EXPECT_TRUE(store->Init(ctx));
  // UnTrace takes the trace wrapping off, so the bare message can be compared.
  EXPECT_EQ(trace::UnTrace(store->DelSettings(ctx, "").error()).Message(), "not implemented");
  EXPECT_TRUE(store->SetSettings(ctx, "", plugins::base::SettingsRecord(42)));
  const std::map<std::string, std::string> params{{"DatabaseDir", "/tmp/x"}};
  ASSERT_TRUE(store->Open(ctx, params));
  using Params = std::map<std::string, std::string>;
  // any_cast needs the exact stored type, hence the alias for the whole map type. After Open,
  // GetSettings returns the parameters and not the 42 accepted above.
  EXPECT_EQ(std::any_cast<Params>(*store->GetSettings(ctx, "")), params);
}

// The clock stands still at a time with a fraction and a UTC offset, so the tests can see what
// becomes of both in the stored document.
class ClusterDocumentTest : public StoreTest {
protected:
  void SetUp() override {
    // 1'772'355'600 is 2026-03-01T09:00:00Z, and 3600 seconds of offset make it 10:00:00+01:00.
    // The 999 ms must be cut off: rounding would give 10:00:01.
    plugins::settingsdb::SetClock([] { return Time::FromUnix(1'772'355'600, 999'000'000, 3600); });
  }
  // The clock is not part of the fixture, so without this the next test would still see the fixed
  // time.
  void TearDown() override { plugins::settingsdb::SetClock(nullptr); }
};

TEST_F(ClusterDocumentTest, SettersChangeOneMemberEach) {
  auto fresh = store->GetClusterStatus(ctx);
  ASSERT_TRUE(fresh);
  // A document that was never written reads as a success with zero values.
  EXPECT_TRUE(fresh->LastRestartTS.IsZero());

  ASSERT_TRUE(store->SetLastRestartTS(ctx));
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "a.org"));
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "b.org"));
  // An empty record is still written out, with "users" and "domains" as empty objects.
  ASSERT_TRUE(store->SetRenamingProcesses(ctx, {}));
  ASSERT_TRUE(store->SetSettingsDBParams(
      ctx, config::SettingsDB{"sqliteSettingsDB", Time::FromUnix(0),
                              std::map<std::string, std::string>{{"DatabaseDir", "/d"}}}));
  // Both sides are parsed first, so member order and white space do not matter. The two domains
  // show that the second call added to the map instead of replacing it.
  EXPECT_EQ(nlohmann::json::parse(store->ClusterStatusText()), nlohmann::json::parse(R"({
    "last_restart_ts": "2026-03-01T10:00:00+01:00",
    "domain_multistorage_reset_time": {"a.org": "2026-03-01T10:00:00+01:00",
                                       "b.org": "2026-03-01T10:00:00+01:00"},
    "renaming_processes": {"users": {}, "domains": {}},
    "settingsdb_params": {"PluginName": "sqliteSettingsDB", "Timestamp": "1970-01-01T00:00:00Z",
                          "Params": {"DatabaseDir": "/d"}}})"));
  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status);
  // Equality is by instant: the expected value has no offset, and the fraction was lost when the
  // text was written.
  EXPECT_EQ(status->LastRestartTS, Time::FromUnix(1'772'355'600));
  EXPECT_EQ(status->DomainMultiStorageResetTime.size(), 2u);
}

TEST_F(ClusterDocumentTest, MalformedDocumentFailsReadsAndWrites) {
  store->SetClusterStatusText("{\"last_restart_ts\": ");
  EXPECT_FALSE(store->GetClusterStatus(ctx));
  // A setter reads the document before it changes its member, so it fails on broken text and
  // leaves that text as it was.
  EXPECT_FALSE(store->SetLastRestartTS(ctx));
  EXPECT_EQ(store->ClusterStatusText(), "{\"last_restart_ts\": ");
  // This is valid JSON, but a string stands where the setter needs an object to add the domain to.
  store->SetClusterStatusText(R"({"domain_multistorage_reset_time": "x"})");
  EXPECT_FALSE(store->SetMultiStorageResetTime(ctx, "a.org"));
}

class ListsTest : public StoreTest {
protected:
  void SetUp() override {
    plugins::settingsdb::SetClock([this] {
      std::lock_guard lock(mu);
      return now;
    });
  }
  // The clock callback captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { plugins::settingsdb::SetClock(nullptr); }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
  }

  // Guards now, which the clock callback reads and Advance changes.
  std::mutex mu;
  Time now = Time::FromUnix(1'772'355'600);
  // Belongs to the derived class, so it is destroyed before the store in the base class.
  ScopedActive active{store};
};

TEST_F(ListsTest, BannedPagesComeNewestFirstWithTheTotalOfAllBans) {
  const auto bans = store->GetBanList(ctx);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "192.168.1.1"}) {
    ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, ip));
    Advance(1s);
  }
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "10.0.0.1"));  // renewed: now the newest
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 1, 2)->first, (Strings{"10.0.0.1", "192.168.1.1"}));
  // Page 0 reads as page 1.
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 0, 2)->first, (Strings{"10.0.0.1", "192.168.1.1"}));
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 2, 2)->first, Strings{"10.0.0.2"});
  const auto search = bans->GetBannedPage(ctx, "nothing", 1, 10);
  EXPECT_TRUE(search->first.empty());
  // The total counts all three bans even though the search matches none.
  EXPECT_EQ(search->second, 3);
  EXPECT_EQ(bans->IsBanned(ctx, "10.0.0.2"), true);
  ASSERT_TRUE(bans->UnBanContains(ctx, "10.0", 1, 1));  // only the newest match
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 0, 10)->first, (Strings{"192.168.1.1", "10.0.0.2"}));
  // An empty pattern with page 0 and size 0 sets no limit, so all remaining bans go.
  ASSERT_TRUE(bans->UnBanContains(ctx, "", 0, 0));
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 0, 10)->second, 0);
}

TEST_F(ListsTest, CleanUpRunsAtMostOnceAMinuteThroughTheActiveStore) {
  const auto bans = store->GetBanList(ctx);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "old"));
  Advance(100s);
  ASSERT_TRUE(bans->BanOrUpdateBanTime(ctx, "new"));
  // "old" is 100 seconds old and over the limit of 50; "new" has just been banned and stays.
  ASSERT_TRUE(bans->CleanExpired(ctx, 50));
  EXPECT_EQ(bans->IsBanned(ctx, "old"), false);
  // The run time is kept as an ordinary setting, and the next call measures its minute from it.
  EXPECT_EQ(store->GetInt(ctx, "security|clean_expired_banned_last_job_time"), now.Unix());
  Advance(59s);
  ASSERT_TRUE(bans->CleanExpired(ctx, 1));  // within the minute: nothing is removed
  EXPECT_EQ(bans->IsBanned(ctx, "new"), true);
  // Exactly 60 seconds after the last run is enough for the next one.
  Advance(1s);
  ASSERT_TRUE(bans->CleanExpired(ctx, 1));
  EXPECT_EQ(bans->IsBanned(ctx, "new"), false);
}

TEST_F(ListsTest, FailedLoginsAreCountedPerAddress) {
  const auto failed = store->GetFailedAuthList(ctx);
  EXPECT_EQ(failed->IncreaseCount(ctx, "1.2.3.4"), 1);
  EXPECT_EQ(failed->IncreaseCount(ctx, "1.2.3.4"), 2);
  EXPECT_EQ(failed->IncreaseCount(ctx, "5.6.7.8"), 1);
  ASSERT_TRUE(failed->Remove(ctx, "1.2.3.4"));
  EXPECT_EQ(failed->IncreaseCount(ctx, "1.2.3.4"), 1);
  Advance(120s);
  ASSERT_TRUE(failed->IncreaseCount(ctx, "5.6.7.8"));
  ASSERT_TRUE(failed->CleanExpired(ctx, 60));
  EXPECT_EQ(failed->IncreaseCount(ctx, "1.2.3.4"), 1);  // its counter had expired
  EXPECT_EQ(failed->IncreaseCount(ctx, "5.6.7.8"), 3);
}

TEST_F(StoreTest, SessionsServeOnce) {
  auto s = store->CreateAuthSession(ctx, "u@a.org", "fp", "crypt", true, "10.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RefreshToken.size(), 36u);
  EXPECT_EQ(s->ExpiresIn, s->CreatedAt.Add(std::chrono::hours(24 * 7)));
  ASSERT_TRUE(store->CreateAuthSession(ctx, "u@a.org", "fp2", "crypt", false, "10.0.0.2"));
  EXPECT_EQ(store->CountAuthSessions(ctx, "u@a.org"), 2);
  // Taking a session returns it and removes it in one step, so the same token fails the second
  // time.
  const auto taken = store->TakeAuthSession(ctx, s->RefreshToken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *s);
  EXPECT_FALSE(store->TakeAuthSession(ctx, s->RefreshToken));
  ASSERT_TRUE(store->DropAuthSessions(ctx, "u@a.org"));
  EXPECT_EQ(store->CountAuthSessions(ctx, "u@a.org"), 0);
}

TEST_F(StoreTest, NamedLocksAreHeldUntilUnlocked) {
  auto [unlock, lockCtx, taken] = store->DistributedLock(ctx, "data_migrate");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(lockCtx.Done());
  // A try on a held name returns at once without the lock; other names are independent.
  EXPECT_FALSE(std::get<2>(store->DistributedLock(ctx, "data_migrate")));
  EXPECT_TRUE(std::get<2>(store->DistributedLock(ctx, "other")));

  std::atomic<bool> got = false;
  std::thread waiter([&] {
    auto [u, c] = store->WaitDistributedLock(ctx, "data_migrate");
    got = static_cast<bool>(u) && !c.Done();
    if (u) u();
  });
  // Gives the waiter time to block. If it starts late the check below still holds, because the
  // lock is not free before unlock.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  unlock();
  // The waiter may already own the lock here, so a repeated call must not release it.
  unlock();  // a second call changes nothing
  EXPECT_TRUE(lockCtx.Done());
  // Joining first makes sure the waiter has stored its result and released the lock, which is
  // taken again below.
  waiter.join();
  EXPECT_TRUE(got);

  auto [held, heldCtx, ok] = store->DistributedLock(ctx, "data_migrate");
  ASSERT_TRUE(ok);
  auto [cancelled, cancel] = WithTimeout(ctx, 20ms);
  // The lock is still held, so the wait ends with the 20 ms timeout and returns an empty unlock
  // function and a finished context.
  auto [none, noneCtx] = store->WaitDistributedLock(cancelled, "data_migrate");
  EXPECT_FALSE(none);
  EXPECT_TRUE(noneCtx.Done());
  cancel();
  held();
}

}  // namespace
}  // namespace vesk::testsupport::memsettings
