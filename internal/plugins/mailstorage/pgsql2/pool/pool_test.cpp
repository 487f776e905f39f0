// The storage pools of a domain against two real databases on the test server, one as the main
// storage and one as a further storage: placement of new mailboxes, the access-key cache and its
// hour, the registry claim, the reconnect cool-down through a forwarder, Reset and equality.
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::mailstorage::pgsql2::pool {
namespace {

namespace pgdb = common::pgdb;
using namespace std::chrono_literals;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "example.org";
constexpr std::string_view kOtherDomain = "example.net";
constexpr std::string_view kPrefix = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(SelectNewAccessKeyTest, PatternsAreTriedMainFirstInLowerCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> storages;
    std::string user;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"*", "main"}, {"bob*", "b"}}, "bob@x", "main"},  // the default main pattern takes everyone
      {{{"", "main"}, {"Bob*", "b"}}, "BOBBY@x", "b"},
      {{{"", "main"}, {"bob*", "b"}}, "alice@x", "main"},
      {{{"", "main"}, {"*sales*", "s"}}, "eu-SALES-1@x", "s"},
      {{{"", "main"}, {"*@b.org", "s"}}, "x@B.ORG", "s"},
      {{{"", "main"}, {"*@b.org", "s"}}, "x@b.org.ru", "main"},
      {{{"", "main"}, {"***", "s"}}, "anyone", "s"},
      {{{"", "main"}, {"a*b", "s"}}, "axxb", "main"},  // a star inside is a plain character
      {{{"", "main"}, {"a*b", "s"}}, "a*b", "s"},
      {{{"exact@x", "main"}, {"", "s"}}, "", "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(selectNewAccessKey(c.storages, c.user), c.want) << c.user;
}

class StoragePoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::pgtest::RequireServer()) return;
    auto a = testsupport::pgtest::TempDatabase::Create("vesk_pool_main");
    ASSERT_TRUE(a) << a.error().Message();
    mainDb.emplace(std::move(*a));
    auto b = testsupport::pgtest::TempDatabase::Create("vesk_pool_extra");
    ASSERT_TRUE(b) << b.error().Message();
    extraDb.emplace(std::move(*b));
    mainRef = &*mainDb;
    extraRef = &*extraDb;
    ctx = WithValue(Context::Background(), common::helpers::kIsRootContextKey, true);
  }

  // Main storage: the main database (or `mainPort` on its host); further storage "KeyB": the
  // other database, taking users that begin with "bob".
  void writeSettings(std::string mainPattern = "", std::optional<int> mainPort = std::nullopt,
                     std::string mainPass = "", std::string_view domain = kDomain) {
    const auto& s = mainRef->GetServer();
    StorageParams p;
    p.AccessKey = "KeyA";
    p.MailboxDistributionPattern = std::move(mainPattern);
    p.Host = s.host;
    p.Port = mainPort.value_or(s.port);
    p.MboxesDb = mainRef->Name();
    p.User = s.user;
    p.Pass = mainPass.empty() ? s.password : mainPass;
    p.MaxConn = 4;
    p.MultiStorageConnects = std::vector<MultiStorageParams>{{.AccessKey = "KeyB",
                                                              .Host = s.host,
                                                              .Port = s.port,
                                                              .MboxesDb = extraRef->Name(),
                                                              .User = s.user,
                                                              .Pass = s.password,
                                                              .MaxConn = 2,
                                                              .MailboxDistributionPattern = "bob*"}};
    auto st = settings::Set(ctx, kRoot, domain, p);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::string database(const std::shared_ptr<pgdb::Pool>& pool) {
    auto rows = pool->Query(ctx, "select current_database()");
    if (!rows) return "error: " + rows.error().Message();
    return rows->One().value().At<std::string>(0).value();
  }

  // Whether the cache clock comes to be watched by `n` expiry loops within a few seconds: a loop
  // watches it from its start until it ends.
  bool cacheLoopsBecome(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (cacheClock->Watchers() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  std::optional<testsupport::pgtest::TempDatabase> mainDb;
  std::optional<testsupport::pgtest::TempDatabase> extraDb;
  // The databases that writeSettings makes main and further storage.
  testsupport::pgtest::TempDatabase* mainRef = nullptr;
  testsupport::pgtest::TempDatabase* extraRef = nullptr;
  Context ctx = Context::Background();
  std::shared_ptr<testsupport::manualclock::ManualClock> cacheClock =
      std::make_shared<testsupport::manualclock::ManualClock>();

  // Pools whose main storage is reached through `proxy`, which the test can take down, and whose
  // reconnect pauses are timed by `now`, which the test moves.
  Pool& poolsThroughProxy() {
    const auto& s = mainDb->GetServer();
    proxy.emplace(s.host, s.port);
    writeSettings("", proxy->Port());
    return proxied.emplace(std::string(kRoot),
                           PoolOptions{.cacheClock = cacheClock, .now = [this] { return now.load(); }});
  }
  std::optional<testsupport::tcpproxy::TestProxy> proxy;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(1h)};
  std::optional<Pool> proxied;  // last: closed before the proxy and the databases go
};

TEST_F(StoragePoolTest, NewMailboxesArePlacedByPatternAndTheChoiceIsKeptForAnHour) {
  writeSettings();
  Pool pools{std::string(kRoot), PoolOptions{.cacheClock = cacheClock}};

  auto bob = pools.GetOrCreate(ctx, kDomain, kPrefix, "Bob.Smith@example.org");
  ASSERT_TRUE(bob) << bob.error().Message();
  EXPECT_EQ(bob->accessKey, "KeyB");
  EXPECT_EQ(database(bob->pool), extraDb->Name());

  auto alice = pools.GetOrCreate(ctx, kDomain, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "alice@example.org");
  ASSERT_TRUE(alice) << alice.error().Message();
  EXPECT_EQ(alice->accessKey, "KeyA");
  EXPECT_EQ(database(alice->pool), mainDb->Name());

  // Not registered, but remembered for the hour: Get answers with the chosen storage.
  cacheClock->Advance(3599s);
  auto again = pools.Get(ctx, kDomain, kPrefix);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(database(*again), extraDb->Name());

  cacheClock->Advance(2s);
  auto expired = pools.Get(ctx, kDomain, kPrefix);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), pgdb::ErrNoRows)) << expired.error().Message();
}

TEST_F(StoragePoolTest, RegistryRowsChooseTheStorageAndDomainWideRequestsUseTheMain) {
  writeSettings();
  Pool pools{std::string(kRoot), PoolOptions{.cacheClock = cacheClock}};
  auto main = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(main) << main.error().Message();
  EXPECT_EQ(database(*main), mainDb->Name());

  ASSERT_TRUE((*main)->Exec(ctx, "insert into mailboxes (email, domain, prefix, multistorage_access_key) values "
                                 "('bob@example.org', $1, $2, 'KeyB'), ('gone@example.org', $1, $3, 'KeyGone')",
                            {std::string(kDomain), std::string(kPrefix), std::string(40, 'c')}));
  auto registered = pools.Get(ctx, kDomain, kPrefix);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_EQ(database(*registered), extraDb->Name());
  auto removedStorage = pools.Get(ctx, kDomain, std::string(40, 'c'));
  ASSERT_TRUE(removedStorage) << removedStorage.error().Message();
  EXPECT_EQ(database(*removedStorage), mainDb->Name());

  auto byKey = pools.GetByAccessKey(ctx, kDomain, "KeyB");
  ASSERT_TRUE(byKey) << byKey.error().Message();
  EXPECT_EQ(database(*byKey), extraDb->Name());
  auto unknownKey = pools.GetByAccessKey(ctx, kDomain, "NoSuchKey");
  ASSERT_TRUE(unknownKey) << unknownKey.error().Message();
  EXPECT_EQ(database(*unknownKey), mainDb->Name());

  // Without the registry, "" and "sh_fol" still work: they never read it.
  pools.ResetCache(kDomain);
  ASSERT_TRUE((*main)->Exec(ctx, "alter table mailboxes rename to mailboxes_away"));
  for (std::string_view prefix : {"", "sh_fol"}) {
    auto p = pools.Get(ctx, kDomain, prefix);
    ASSERT_TRUE(p) << prefix << ": " << p.error().Message();
    EXPECT_EQ(database(*p), mainDb->Name());
  }
  EXPECT_FALSE(pools.Get(ctx, kDomain, kPrefix)) << "the registry is gone";

  auto all = pools.GetAll(ctx, kDomain);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(database((*all)[0]), mainDb->Name());
  EXPECT_EQ(database((*all)[1]), extraDb->Name());
}

TEST_F(StoragePoolTest, ConnectingMigratesAndClaimsUnassignedRegistryRows) {
  writeSettings();
  {
    auto plain = pgdb::Pool::New(extraDb->PoolConfig(1));
    ASSERT_TRUE(plain) << plain.error().Message();
    ASSERT_TRUE(migrate::GeneralMigrate(ctx, *plain));
    ASSERT_TRUE(plain->Exec(ctx, "insert into mailboxes (email, domain, prefix) values ('old@example.org', $1, $2)",
                            {std::string(kDomain), std::string(kPrefix)}));
  }
  Pool pools{std::string(kRoot), PoolOptions{.cacheClock = cacheClock}};
  auto extra = pools.GetByAccessKey(ctx, kDomain, "KeyB");
  ASSERT_TRUE(extra) << extra.error().Message();
  auto rows = (*extra)->Query(ctx, "select multistorage_access_key from mailboxes");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->One().value().At<std::string>(0).value(), "KeyB");

  auto main = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(main) << main.error().Message();
  auto version = (*main)->Query(ctx, "select version from schema_migrations");
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->One().value().At<std::string>(0).value(), "85");
}

TEST_F(StoragePoolTest, AFailedReconnectWaitsOutTheCoolDownAndACancelledPingChangesNothing) {
  Pool& pools = poolsThroughProxy();
  ASSERT_TRUE(proxy->Ok());
  ASSERT_TRUE(pools.Get(ctx, kDomain, ""));

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto c = pools.Get(cancelled, kDomain, "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Message();

  proxy->SetDown(true);
  auto first = pools.Get(ctx, kDomain, "");
  ASSERT_FALSE(first);
  EXPECT_FALSE(Is(first.error(), pgdb::ErrReconnectWait)) << first.error().Message();
  now = now.load() + 4999ms;
  auto waiting = pools.Get(ctx, kDomain, "");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(), "previous reconnect attempt failed. waiting reconnect timeout");

  now = now.load() + 1ms;
  auto again = pools.Get(ctx, kDomain, "");
  ASSERT_FALSE(again);
  EXPECT_FALSE(Is(again.error(), pgdb::ErrReconnectWait)) << again.error().Message();

  proxy->SetDown(false);
  auto mended = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(mended) << mended.error().Message();
  EXPECT_EQ(database(*mended), mainDb->Name());
}

TEST_F(StoragePoolTest, RunTrustsAPoolThatAnsweredRecentlyAndRunsAgainAfterAConnectionError) {
  Pool& pools = poolsThroughProxy();
  ASSERT_TRUE(proxy->Ok());
  auto main = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(main) << main.error().Message();
  ASSERT_TRUE((*main)->Exec(ctx, "insert into mailboxes (email, domain, prefix, multistorage_access_key) values "
                                 "('bob@example.org', $1, $2, 'KeyB')",
                            {std::string(kDomain), std::string(kPrefix)}));

  // Each prefix reaches its storage, and `fn` learns whether that is the main one.
  for (auto [prefix, db, onMain] : {std::tuple{std::string_view(""), mainDb->Name(), true},
                                    std::tuple{std::string_view(kPrefix), extraDb->Name(), false}}) {
    std::string seen;
    bool seenOnMain = !onMain;
    auto st = pools.Run(ctx, kDomain, prefix, [&](pgdb::Pool& p, bool m) -> Status {
      auto rows = p.Query(ctx, "select current_database()");
      if (!rows) return Fail(rows.error());
      seen = rows->One().value().At<std::string>(0).value();
      seenOnMain = m;
      return {};
    });
    ASSERT_TRUE(st) << prefix << ": " << st.error().Message();
    EXPECT_EQ(seen, db);
    EXPECT_EQ(seenOnMain, onMain);
  }

  // Within a second of its last answer the main pool gets no ping: a call that needs no statement
  // still succeeds with the server gone (Get pings and fails).
  proxy->SetDown(true);
  int calls = 0;
  auto noStatement = [&](pgdb::Pool&, bool) -> Status {
    ++calls;
    return {};
  };
  EXPECT_TRUE(pools.Run(ctx, kDomain, "", noStatement));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(pools.Get(ctx, kDomain, ""));
  // Past the second the ping comes first, and its failure keeps `fn` from running.
  now = now.load() + 6s;
  EXPECT_FALSE(pools.Run(ctx, kDomain, "", noStatement));
  EXPECT_EQ(calls, 1);

  // A connection error inside `fn` pings, mends and runs `fn` once more; another error does not.
  proxy->SetDown(false);
  now = now.load() + 6s;
  ASSERT_TRUE(pools.Run(ctx, kDomain, "", noStatement));
  calls = 0;
  auto st = pools.Run(ctx, kDomain, "", [&](pgdb::Pool&, bool) -> Status {
    return ++calls == 1 ? Fail(pgdb::ErrConnLost) : Status{};
  });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls, 2);
  calls = 0;
  st = pools.Run(ctx, kDomain, "", [&](pgdb::Pool&, bool) -> Status {
    ++calls;
    return Fail(pgdb::ErrNoRows);
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
}

TEST_F(StoragePoolTest, AReconnectMakesTheNewPoolFromTheSettingsAsTheyAreThen) {
  Pool& pools = poolsThroughProxy();
  ASSERT_TRUE(proxy->Ok());
  auto before = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(database(*before), mainDb->Name());

  // The main storage's server goes away: the reconnect, still with the old settings, fails.
  proxy->SetDown(true);
  auto lost = pools.Get(ctx, kDomain, "");
  ASSERT_FALSE(lost);
  EXPECT_FALSE(Is(lost.error(), pgdb::ErrReconnectWait)) << lost.error().Message();

  // Meanwhile the settings move the main storage to the other database, reached directly. The
  // cool-down still holds; the next reconnect after it uses the new settings.
  std::swap(mainRef, extraRef);
  writeSettings();
  now = now.load() + 4999ms;
  auto waiting = pools.Get(ctx, kDomain, "");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(Is(waiting.error(), pgdb::ErrReconnectWait)) << waiting.error().Message();

  now = now.load() + 1ms;
  auto moved = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(database(*moved), extraDb->Name());
  EXPECT_TRUE(database(*before).starts_with("error: ")) << "the replaced pool is closed";
  // The pool made from the new settings went through the migration like a first one.
  auto version = (*moved)->Query(ctx, "select version from schema_migrations");
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->One().value().At<std::string>(0).value(), "85");
}

TEST_F(StoragePoolTest, ResetReadsTheSettingsAgainAndClosesWhatWasHandedOut) {
  writeSettings();
  Pool pools{std::string(kRoot), PoolOptions{.cacheClock = cacheClock}};
  pools.Reset("never.used");
  auto before = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(database(*before), mainDb->Name());

  // The main storage now names the other database; the domain entry keeps the old one until Reset.
  std::swap(mainRef, extraRef);
  writeSettings();
  auto stale = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(stale);
  EXPECT_EQ(database(*stale), extraRef->Name());

  pools.Reset(kDomain);
  EXPECT_TRUE(database(*before).starts_with("error: ")) << "a pool handed out before Reset is closed";
  auto after = pools.Get(ctx, kDomain, "");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(database(*after), mainRef->Name());
}

TEST_F(StoragePoolTest, EachDomainsCacheLoopRunsOnTheRootUntilResetOrTheRootEnds) {
  writeSettings();
  writeSettings("", std::nullopt, "", kOtherDomain);
  auto [rootBase, cancelRoot] = WithCancel(Context::Background());
  const Context root = WithValue(rootBase, common::helpers::kIsRootContextKey, true);
  Pool pools{std::string(kRoot), PoolOptions{.cacheClock = cacheClock}};
  ASSERT_EQ(cacheClock->Watchers(), 0u);

  // Requests carry the root; a domain's loop outlives the request that made the domain's entry.
  {
    auto [requestBase, endRequest] = WithCancel(Context::Background());
    const Context request = WithValue(requestBase, common::helpers::kRootContextKey, root);
    for (std::string_view domain : {kDomain, kOtherDomain}) {
      auto p = pools.Get(request, domain, "");
      ASSERT_TRUE(p) << domain << ": " << p.error().Message();
    }
    ASSERT_TRUE(cacheLoopsBecome(2)) << cacheClock->Watchers();
    endRequest();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cacheClock->Watchers(), 2u) << "a loop ended with the request";

  // Reset returns once that domain's loop has ended; the other domain's goes on.
  pools.Reset(kOtherDomain);
  EXPECT_EQ(cacheClock->Watchers(), 1u);
  pools.Reset(kOtherDomain);
  EXPECT_EQ(cacheClock->Watchers(), 1u);
  auto reopened = pools.Get(root, kOtherDomain, "");
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE(cacheLoopsBecome(2)) << "the next request starts a new loop: " << cacheClock->Watchers();

  // The end of the root ends every loop without a Reset.
  cancelRoot();
  EXPECT_TRUE(cacheLoopsBecome(0)) << cacheClock->Watchers();
}

TEST_F(StoragePoolTest, AContextWithoutTheRootMakesNoEntry) {
  writeSettings();
  Pool pools{std::string(kRoot)};
  auto p = pools.Get(Context::Background(), kDomain, "");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("the context carries no root context")) << p.error().Message();
  EXPECT_TRUE(pools.Get(ctx, kDomain, ""));
}

TEST_F(StoragePoolTest, ConnsIsEqualHoldsOnlyForIdenticalSettings) {
  writeSettings();
  Pool one{std::string(kRoot)};
  Pool two{std::string(kRoot)};
  auto a = one.Get(ctx, kDomain, "");
  auto b = two.Get(ctx, kDomain, "");
  auto extra = one.GetByAccessKey(ctx, kDomain, "KeyB");
  ASSERT_TRUE(a && b && extra);
  EXPECT_TRUE(Pool::ConnsIsEqual(**a, **b));
  EXPECT_FALSE(Pool::ConnsIsEqual(**a, **extra));

  const auto& s = mainDb->GetServer();
  const pgdb::PoolParams base{.host = s.host, .port = s.port, .database = mainDb->Name(), .user = s.user,
                              .password = s.password, .maxConns = 4,
                              .afterConnect = "set standard_conforming_strings=on;"};
  auto same = pgdb::Pool::New(pgdb::MakePoolConfig(base));
  auto otherPass = base;
  otherPass.password += "x";
  auto otherSize = base;
  otherSize.maxConns = 5;
  auto p1 = pgdb::Pool::New(pgdb::MakePoolConfig(otherPass));
  auto p2 = pgdb::Pool::New(pgdb::MakePoolConfig(otherSize));
  ASSERT_TRUE(same && p1 && p2);
  EXPECT_TRUE(Pool::ConnsIsEqual(**a, *same));
  EXPECT_FALSE(Pool::ConnsIsEqual(**a, *p1));
  EXPECT_FALSE(Pool::ConnsIsEqual(**a, *p2));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::pool
