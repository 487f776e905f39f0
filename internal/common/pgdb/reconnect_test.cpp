// The reconnecting pool against the test server, reached through a forwarder that can take the
// server away: replaced backends, the cool-down after a failed reconnect on a clock moved by
// hand, cancelled calls, and the statement run on every new connection.
#include "internal/common/pgdb/reconnect.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::pgdb {
namespace {

using namespace std::chrono_literals;
using testsupport::tcpproxy::TestProxy;

std::string text(const Error& err) { return trace::UnTrace(err).Message(); }

class ReconnectingPoolTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<TestProxy>(db->GetServer().host, db->GetServer().port);
    ASSERT_TRUE(proxy->Ok());
  }

  // The test database through the proxy; no connection is kept open in the background, so every
  // dial the proxy counts is one a call made.
  PoolConfig config(std::string afterConnect = "") const {
    const auto& server = db->GetServer();
    PoolConfig cfg = MakePoolConfig({.host = "127.0.0.1",
                                     .port = proxy->Port(),
                                     .database = db->Name(),
                                     .user = server.user,
                                     .password = server.password,
                                     .maxConns = 4,
                                     .afterConnect = std::move(afterConnect)});
    cfg.minConns = 0;
    return cfg;
  }

  ReconnectingPool::Options options() {
    return {.onNewPool =
                [this](const Context&, Pool&) -> Status {
                  ++newPools;
                  return {};
                },
            .now = [this] { return now.load(); }};
  }

  // The dials made during `fn`.
  int dialsDuring(const std::function<void()>& fn) {
    const int before = proxy->Accepted();
    fn();
    std::this_thread::sleep_for(100ms);
    return proxy->Accepted() - before;
  }

  int backendPid(Pool& pool) {
    auto conn = pool.Acquire(ctx);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? (*conn)->BackendPID() : 0;
  }

  Context ctx = Context::Background();
  std::unique_ptr<TestProxy> proxy;
  std::atomic<int> newPools{0};
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(1h)};
};

TEST(PoolParamsTest, PoolIsMadeFromTheFields) {
  struct Case {
    int64_t maxConns;
    int wantMin;
  };
  for (const auto& c : {Case{1, 1}, Case{9, 1}, Case{20, 2}, Case{25, 2}, Case{40, 4}}) {
    const PoolConfig cfg = MakePoolConfig({.host = "db.example",
                                           .port = 5433,
                                           .database = "name?x=y",
                                           .user = "u@host",
                                           .password = "p w/%+",
                                           .maxConns = c.maxConns});
    EXPECT_EQ(cfg.maxConns, c.maxConns);
    EXPECT_EQ(cfg.minConns, c.wantMin) << c.maxConns;
    EXPECT_EQ(cfg.maxConnIdleTime, 10s);
    EXPECT_EQ(cfg.healthCheckPeriod, 5s);
    EXPECT_EQ(cfg.conn.connectTimeout, 10s);
    EXPECT_EQ(cfg.conn.sslMode, "prefer");
    // Keyword values taken literally: nothing in them is read as URL syntax.
    EXPECT_EQ(cfg.conn.host, "db.example");
    EXPECT_EQ(cfg.conn.port, 5433);
    EXPECT_EQ(cfg.conn.database, "name?x=y");
    EXPECT_EQ(cfg.conn.user, "u@host");
    EXPECT_EQ(cfg.conn.password, "p w/%+");
  }
  // A port beyond int does not wrap into a valid one.
  EXPECT_FALSE(MakePoolConfig({.host = "h", .port = (int64_t{1} << 32) + 5432, .maxConns = 1}).Validate());
}

TEST_F(ReconnectingPoolTest, GetBeforeOpenAndAfterResetIsNotOpen) {
  ReconnectingPool handle(options());
  EXPECT_TRUE(Is(ErrorOf(handle.Get(ctx)), ErrNotOpen));
  ASSERT_TRUE(handle.Open(ctx, config()));
  EXPECT_TRUE(handle.Get(ctx));
  handle.Reset();
  EXPECT_EQ(handle.Current(), nullptr);
  EXPECT_TRUE(Is(ErrorOf(handle.Get(ctx)), ErrNotOpen));

  const Error mine = NewError("store is not open");
  ReconnectingPool custom({.notOpen = mine});
  EXPECT_TRUE(Is(ErrorOf(custom.Get(ctx)), mine));
}

TEST_F(ReconnectingPoolTest, TerminatedBackendIsReplacedOnTheNextCall) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  EXPECT_EQ(newPools, 1);
  auto pool = handle.Get(ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  const int pid = backendPid(**pool);
  ASSERT_NE(pid, 0);

  auto admin = Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(admin) << admin.error().Message();
  ASSERT_TRUE(admin->Query(ctx, "select pg_terminate_backend($1)", {pid}));

  auto again = handle.Get(ctx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *pool) << "a dead connection is replaced within the pool";
  EXPECT_NE(backendPid(**again), pid);
  EXPECT_FALSE(handle.BadConnection());
}

TEST_F(ReconnectingPoolTest, ClosedPoolIsReplacedAndGivenToOnNewPool) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  const auto first = handle.Current();
  handle.Close();
  auto pool = handle.Get(ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_NE(*pool, first);
  EXPECT_EQ(handle.Current(), *pool);
  EXPECT_EQ(newPools, 2);
  EXPECT_FALSE(handle.BadConnection());
}

TEST_F(ReconnectingPoolTest, ReconnectTakesTheConfigurationOfReconfigure) {
  // The configuration moves from a port where nothing listens to the proxy; a failing
  // reconfigure fails the reconnect.
  PoolConfig dead = config();
  dead.conn.port = 1;
  std::atomic<int> asked{0};
  std::atomic<bool> fail{false};
  auto opts = options();
  opts.reconfigure = [&](const Context&) -> Result<PoolConfig> {
    ++asked;
    if (fail) return Fail(NewError("no settings"));
    return config();
  };
  ReconnectingPool handle(opts);
  ASSERT_TRUE(handle.Open(ctx, dead));
  EXPECT_EQ(asked, 0);
  auto pool = handle.Get(ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ((*pool)->Config().conn.port, proxy->Port());

  handle.Close();
  fail = true;
  auto failed = handle.Get(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed.error()), "no settings");
  EXPECT_TRUE(handle.BadConnection());
}

TEST_F(ReconnectingPoolTest, ServerAwayDialsOnceThenPausesForFiveSeconds) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  ASSERT_TRUE(handle.Get(ctx));
  proxy->SetDown(true);
  std::this_thread::sleep_for(100ms);  // the cut reaches the idle connection

  // A reconnect attempt: the current pool is pinged, pinged again under the lock, and a new pool
  // dials once; every dial fails.
  EXPECT_EQ(dialsDuring([&] {
              auto r = handle.Get(ctx);
              ASSERT_FALSE(r);
              EXPECT_NE(text(r.error()), "previous reconnect attempt failed. waiting reconnect timeout");
            }),
            3);
  EXPECT_TRUE(handle.BadConnection());
  const auto failedPool = handle.Current();

  // Within 5 seconds of the clock a call pings its pool and gets the pause, without a new pool.
  now = now.load() + 4999ms;
  EXPECT_EQ(dialsDuring([&] {
              auto r = handle.Get(ctx);
              ASSERT_FALSE(r);
              EXPECT_TRUE(Is(r.error(), ErrReconnectWait));
              EXPECT_EQ(text(r.error()), "previous reconnect attempt failed. waiting reconnect timeout");
            }),
            1);
  EXPECT_EQ(handle.Current(), failedPool);
  EXPECT_EQ(newPools, 1);

  // Then a new attempt, which renews the pause.
  now = now.load() + 1ms;
  EXPECT_EQ(dialsDuring([&] { EXPECT_FALSE(Is(ErrorOf(handle.Get(ctx)), ErrReconnectWait)); }), 3);
  EXPECT_NE(handle.Current(), failedPool);
  EXPECT_TRUE(Is(ErrorOf(handle.Get(ctx)), ErrReconnectWait));

  // Back up: the pool of the last attempt answers again and is used as it is.
  const auto lastAttempt = handle.Current();
  proxy->SetDown(false);
  auto pool = handle.Get(ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(*pool, lastAttempt);
  EXPECT_EQ(newPools, 1);
}

TEST_F(ReconnectingPoolTest, CancelledContextChangesNothing) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  const auto first = handle.Current();
  proxy->SetDown(true);
  auto [cancelled, cancelNow] = WithCancel(ctx);
  cancelNow();
  EXPECT_EQ(dialsDuring([&] { EXPECT_TRUE(Is(ErrorOf(handle.Get(cancelled)), ErrCanceled)); }), 0);
  EXPECT_EQ(handle.Current(), first);
  EXPECT_FALSE(handle.BadConnection());
  // No failed attempt was recorded: the next call reconnects at once instead of pausing.
  EXPECT_FALSE(Is(ErrorOf(handle.Get(ctx)), ErrReconnectWait));
  EXPECT_TRUE(handle.BadConnection());
}

TEST_F(ReconnectingPoolTest, AfterConnectStatementRunsOnEveryNewConnection) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config("set search_path = vesk_probe, public;")));
  auto pool = handle.Get(ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  // Two connections at once, so that both were dialled for this test.
  auto a = (*pool)->Acquire(ctx);
  auto b = (*pool)->Acquire(ctx);
  ASSERT_TRUE(a && b);
  for (PooledConn* conn : {&*a, &*b}) {
    auto rows = (*conn)->Query(ctx, "show search_path");
    ASSERT_TRUE(rows) << rows.error().Message();
    auto row = rows->One();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->template At<std::string>(0).value(), "vesk_probe, public");
  }
  a->Release();
  b->Release();

  // A statement that fails refuses the connection, and the call reports why.
  ReconnectingPool failing(options());
  ASSERT_TRUE(failing.Open(ctx, config("select no_such_function();")));
  auto r = failing.Get(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(SQLState(r.error()), "42883") << r.error().Message();
}

TEST_F(ReconnectingPoolTest, FailingOnNewPoolFailsOpenAndKeepsThePool) {
  const Error migrationFailed = NewError("migration failed");
  ReconnectingPool handle({.onNewPool = [&](const Context&, Pool&) -> Status { return Fail(migrationFailed); }});
  auto st = handle.Open(ctx, config());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), migrationFailed));
  EXPECT_NE(handle.Current(), nullptr);
  EXPECT_TRUE(handle.Get(ctx)) << "the pool answers; only a reconnect runs onNewPool again";
}

TEST_F(ReconnectingPoolTest, ConcurrentFailuresMakeOneNewPool) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  handle.Close();
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (handle.Get(ctx)) ++ok;
    });
  }
  callers.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(newPools, 2) << "callers that waited for the lock found the mended pool";
}

// A use within kTrustRecent of the last answer goes without a ping; a connection the server
// closed meanwhile then fails the first run, and the second runs on a new one. Past that time the
// ping finds the dead connection first.
TEST_F(ReconnectingPoolTest, RunTrustsARecentPoolAndRunsOnceMoreAfterABrokenConnection) {
  ReconnectingPool handle(options());
  ASSERT_TRUE(handle.Open(ctx, config()));
  int runs = 0;
  const auto use = [&](Pool& pool) -> Status {
    ++runs;
    auto conn = pool.Acquire(ctx, kTrustRecent);
    if (!conn) return Fail(conn.error());
    if (auto r = (*conn)->Query(ctx, "select 1"); !r) return Fail(r.error());
    return {};
  };
  ASSERT_TRUE(handle.Run(ctx, use));
  EXPECT_EQ(runs, 1);
  auto admin = Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(admin) << admin.error().Message();
  const auto killAll = [&] {
    ASSERT_TRUE(admin->Query(ctx, "select pg_terminate_backend(pid) from pg_stat_activity"
                                  " where datname = $1 and pid <> pg_backend_pid()",
                             {db->Name()}));
    std::this_thread::sleep_for(50ms);
  };

  killAll();
  const Status recent = handle.Run(ctx, use);
  ASSERT_TRUE(recent) << recent.error().Message();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(newPools, 1) << "the pool mended itself; no new one";

  now = now.load() + kTrustRecent;
  killAll();
  ASSERT_TRUE(handle.Run(ctx, use));
  EXPECT_EQ(runs, 4);

  // Errors of the statement itself are returned after one run.
  const Status failed = handle.Run(ctx, [&](Pool& pool) -> Status {
    ++runs;
    auto r = pool.Query(ctx, "select 1/0");
    if (!r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(SQLState(failed.error()), "22012");
  EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace vesk::common::pgdb
