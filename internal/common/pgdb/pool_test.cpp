// The connection pool against the test server: limits, waiting, idle closing, health checks and
// connections the server closed.
#include "internal/common/pgdb/pool.hpp"

#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::pgdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PoolTest : public testsupport::pgtest::DatabaseTest {
protected:
  // The 30-second defaults keep idle closing and health checks out of tests that finish sooner; a
  // test about either passes short times instead.
  Pool newPool(int maxConns, int minConns = 0, std::chrono::milliseconds idle = 30s,
               std::chrono::milliseconds health = 30s) {
    PoolConfig cfg = db->PoolConfig(maxConns);
    cfg.minConns = minConns;
    cfg.maxConnIdleTime = idle;
    cfg.healthCheckPeriod = health;
    auto pool = Pool::New(cfg);
    EXPECT_TRUE(pool) << pool.error().Message();
    return std::move(*pool);
  }

  // Waits up to 10 seconds for `pred`.
  template <typename Pred>
  bool eventually(Pred pred) {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts.
    return pred();
  }

  // Ends the given backends from a connection of its own and waits until they are gone.
  void terminate(const std::set<int>& pids) {
    // This connection is dialled outside the pool, so it takes no slot and leaves the pool's
    // counts alone.
    auto admin = Conn::Connect(ctx, db->ConnConfig());
    ASSERT_TRUE(admin) << admin.error().Message();
    for (const int pid : pids) {
      auto r = admin->Query(ctx, "SELECT pg_terminate_backend($1)", {pid});
      ASSERT_TRUE(r) << r.error().Message();
    }
    // pg_terminate_backend only signals the process. Without waiting for the backends to leave
    // pg_stat_activity, a test could go on while they still answer.
    ASSERT_TRUE(eventually([&] {
      const std::vector<int64_t> list(pids.begin(), pids.end());
      auto r = admin->Query(ctx, "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = any($1)",
                            {Param::Int64Array(list)});
      return r && r->One()->Get<int64_t>("n").value() == 0;
    }));
  }

  // Holds all n connections at once so that each Acquire yields a different backend, then gives
  // them back when `held` is destroyed. Keep n within maxConns: ctx has no deadline, so one
  // Acquire too many would wait forever.
  std::set<int> idlePids(Pool& pool, int n) {
    std::vector<PooledConn> held;
    std::set<int> pids;
    for (int i = 0; i < n; ++i) {
      auto c = pool.Acquire(ctx);
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) break;
      pids.insert((*c)->BackendPID());
      held.push_back(std::move(*c));
    }
    return pids;
  }

  Context ctx = Context::Background();
};

TEST_F(PoolTest, AcquireWaitsWhileAllAreInUse) {
  Pool pool = newPool(2);
  auto a = pool.Acquire(ctx);
  auto b = pool.Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.Stat().total, 2);

  auto [short_, cancel] = WithTimeout(ctx, 300ms);
  const auto start = Clock::now();
  auto c = pool.Acquire(short_);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().Message();
  // The bound sits 50 ms under the 300 ms deadline to leave some slack, yet still shows that
  // Acquire waited instead of failing at once.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(pool.Stat().total, 2);

  // A waiter gets the connection given back, without a new one being opened.
  const int pidA = (*a)->BackendPID();
  // A failed Acquire yields -1, which can't equal a backend's pid, so the comparison below fails
  // instead of the thread touching an empty result.
  auto waiter = std::async(std::launch::async, [&] {
    auto got = pool.Acquire(ctx);
    return got ? (*got)->BackendPID() : -1;
  });
  // Still being blocked after 200 ms shows that the waiter really is queued behind the two held
  // connections before one is released.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  a->Release();
  EXPECT_EQ(waiter.get(), pidA);
  // The waiter's handle ended with its lambda, so one connection is free again while `b` still
  // holds the other; the query below has just that one to use.
  EXPECT_EQ(pool.Stat().total, 2);

  // Statements on the pool share the same limit.
  auto r = pool.Query(ctx, "SELECT 1 AS one");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->One()->Get<int64_t>("one").value(), 1);
}

TEST_F(PoolTest, CloseWakesWaitersAndRefusesNewAcquires) {
  Pool pool = newPool(1);
  auto held = pool.Acquire(ctx);
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return ErrorOf(pool.Acquire(ctx)); });
  // Gives the waiter time to block inside Acquire. Should it be slower than that, it meets a
  // closed pool and gets the same error, so the test doesn't depend on the timing.
  std::this_thread::sleep_for(100ms);
  pool.Close();
  EXPECT_TRUE(Is(waiter.get(), ErrPoolClosed));
  EXPECT_TRUE(Is(ErrorOf(pool.Acquire(ctx)), ErrPoolClosed));
  held->Release();  // closed on return
  EXPECT_EQ(pool.Stat().total, 0);
}

TEST_F(PoolTest, KeepsTheMinimumAndClosesIdleConnectionsAboveIt) {
  // At most 4 connections, at least 2, closed after 300 ms idle, checked every 100 ms.
  Pool pool = newPool(4, 2, 300ms, 100ms);
  ASSERT_TRUE(eventually([&] { return pool.Stat().idle == 2; }));
  EXPECT_EQ(pool.Stat().total, 2);
  // Holding four at once forces two connections above the minimum, which gives the idle closing
  // something to remove.
  EXPECT_EQ(idlePids(pool, 4).size(), 4u);  // released again at once
  EXPECT_EQ(pool.Stat().total, 4);
  ASSERT_TRUE(eventually([&] { return pool.Stat().total == 2; }));
  // Longer than the 300 ms idle time and several 100 ms checks, so closing the last two as well
  // would show up here.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool.Stat().total, 2);  // never below the minimum
}

TEST_F(PoolTest, TerminatedBackendsAreDiscarded) {
  Pool pool = newPool(2);
  const std::set<int> before = idlePids(pool, 2);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(pool.Stat().idle, 2);
  // The next health check is due only after 30 seconds, so it is Acquire itself that has to notice
  // the dead connections.
  terminate(before);

  // Idle connections the server closed are never handed out.
  auto c = pool.Acquire(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(before.contains((*c)->BackendPID()));
  auto r = (*c)->Query(ctx, "SELECT 1");
  EXPECT_TRUE(r) << r.error().Message();

  // A connection killed while in use fails its statement and is not given back.
  terminate({(*c)->BackendPID()});
  EXPECT_FALSE((*c)->Query(ctx, "SELECT 1"));
  c->Release();
  // Zero means that both terminated idle connections and the one killed in use have left the
  // count.
  EXPECT_EQ(pool.Stat().total, 0);
  auto again = pool.Query(ctx, "SELECT 1");
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(PoolTest, HealthCheckReopensTheMinimum) {
  // The 30-second idle time rules out idle closing, so replacements can only come from the 100 ms
  // health check.
  Pool pool = newPool(3, 2, 30s, 100ms);
  ASSERT_TRUE(eventually([&] { return pool.Stat().idle == 2; }));
  const std::set<int> before = idlePids(pool, 2);
  terminate(before);
  ASSERT_TRUE(eventually([&] {
    // Looking at the pids would take the connections; the count of backends tells instead.
    auto admin = Conn::Connect(ctx, db->ConnConfig());
    // A failed admin connection counts as "not yet", and eventually tries again.
    if (!admin) return false;
    auto r = admin->Query(ctx, "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                          {db->Name()});
    // Both halves are needed: the pool may go on counting dead connections as idle until a check
    // finds them, and the server may list a new backend before the pool has it ready.
    return r && r->One()->Get<int64_t>("n").value() == 2 && pool.Stat().idle == 2;
  }));
  const std::set<int> after = idlePids(pool, 2);
  for (const int pid : after) EXPECT_FALSE(before.contains(pid));
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsNotReused) {
  Pool pool = newPool(2);
  {
    auto c = pool.Acquire(ctx);
    ASSERT_TRUE(c);
    // The transaction is opened by plain SQL and never ended, so the handle's destructor returns
    // the connection with it still open.
    ASSERT_TRUE((*c)->Exec(ctx, "BEGIN"));
  }
  EXPECT_EQ(pool.Stat().total, 0);
  {
    auto tx = pool.Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(pool.Stat().inUse, 1);
  }  // rolled back, then given back
  // In contrast to the raw BEGIN above, a Tx ends its own transaction first, so its connection is
  // kept for reuse.
  EXPECT_EQ(pool.Stat().idle, 1);
}

TEST_F(PoolTest, FromURLWithPoolParameters) {
  auto pool = Pool::NewFromURL(db->URL("sslmode=allow&pool_max_conns=3&pool_min_conns=1"
                                       "&pool_max_conn_idle_time=10s&pool_health_check_period=5s"));
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(pool->Config().maxConns, 3);
  EXPECT_EQ(pool->Config().minConns, 1);
  // The checks above needed no answer from the server; this is the first step to fail if the URL's
  // connection values are wrong.
  auto st = pool->Ping(ctx);
  EXPECT_TRUE(st) << st.error().Message();
  // An unknown parameter is refused when the URL is read, and the message names it.
  auto bad = Pool::NewFromURL(db->URL("pool_max_conns=3&search_path=x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unsupported connection parameter \"search_path\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::common::pgdb
