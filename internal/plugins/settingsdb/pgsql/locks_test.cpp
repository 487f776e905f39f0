// Cluster locks on a real database, with two store objects as two nodes: one winner among many
// contenders, the lease's lapse, and a holder whose lease is in doubt being told so in time.
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class LocksTest : public StoreTest {
protected:
  // The row's time as seconds since the epoch with microseconds, read by the database.
  double rowTime(const std::string& label) {
    const auto v = Column("select extract(epoch from ts)::text from states where name = $1", {label});
    return v.empty() ? 0 : std::stod(v[0]);
  }
  // Waits up to `limit` of real time for `ctx` to end; the time it took, or none.
  static std::optional<SteadyClock::duration> endsWithin(const Context& ctx, SteadyClock::duration limit) {
    const auto start = SteadyClock::now();
    if (!ctx.WaitFor(limit)) return std::nullopt;
    return SteadyClock::now() - start;
  }
};

TEST_F(LocksTest, OneWinnerAmongSixteenContendersOnTwoNodes) {
  auto nodes = std::vector{OpenStore(), OpenStore()};
  ASSERT_FALSE(HasFailure());
  constexpr int kContenders = 16;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Even rounds race to insert the row, odd ones to update a lapsed row under its row lock.
    if (round % 2 == 0) Exec("delete from states where name = 'race'");
    else Exec("update states set ts = now() - interval '1 minute' where name = 'race'");
    std::latch start(kContenders);
    std::atomic<int> winners{0};
    std::vector<UnlockFunc> unlocks(kContenders);
    {
      std::vector<std::jthread> contenders;
      for (int i = 0; i < kContenders; ++i) {
        contenders.emplace_back([&, i] {
          start.arrive_and_wait();
          auto [unlock, lockCtx, taken] = nodes[i % 2]->DistributedLock(ctx, "race");
          if (taken) {
            ++winners;
            unlocks[i] = unlock;
          }
        });
      }
    }
    EXPECT_EQ(winners.load(), 1);
    for (auto& u : unlocks) {
      if (u) u();
    }
  }
  EXPECT_EQ(Column("select count(*)::text || ' ' || (data is null)::text from states group by data"),
            std::vector<std::string>{"1 true"});
}

TEST_F(LocksTest, AfterUnlockTheLabelStaysRefusedUntilTheLeaseLapses) {
  auto a = OpenStore();
  auto b = OpenStore();
  ASSERT_FALSE(HasFailure());

  // Waiting on a free label takes it on the first attempt, a second after the call.
  const auto waitStart = SteadyClock::now();
  auto [unlock, lockCtx] = a->WaitDistributedLock(ctx, "job");
  ASSERT_TRUE(unlock);
  EXPECT_GE(SteadyClock::now() - waitStart, 1s);
  EXPECT_FALSE(lockCtx.Done());
  unlock();
  unlock();
  EXPECT_TRUE(lockCtx.Done());
  const double lastWrite = rowTime("job");

  EXPECT_FALSE(std::get<2>(a->DistributedLock(ctx, "job")));  // also in the holding process
  EXPECT_FALSE(std::get<2>(b->DistributedLock(ctx, "job")));
  const auto start = SteadyClock::now();
  while (!std::get<2>(b->DistributedLock(ctx, "job"))) {
    ASSERT_LT(SteadyClock::now() - start, 30s);
    std::this_thread::sleep_for(100ms);
  }
  // Taken again only more than 5 s after the last write, by the database's clock.
  EXPECT_GT(rowTime("job") - lastWrite, 5.0);
}

TEST_F(LocksTest, TheCallersContextEndingReleasesAndStopsTheRefresh) {
  auto a = OpenStore();
  ASSERT_FALSE(HasFailure());
  auto [callerCtx, cancelCaller] = WithCancel(ctx);
  auto [unlock, lockCtx, taken] = a->DistributedLock(callerCtx, "job");
  ASSERT_TRUE(taken);
  const double atTake = rowTime("job");
  std::this_thread::sleep_for(1500ms);
  const double refreshed = rowTime("job");
  EXPECT_GT(refreshed, atTake);
  cancelCaller();
  EXPECT_TRUE(lockCtx.Done());
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rowTime("job"), refreshed);
}

TEST_F(LocksTest, AHolderCutOffLosesItsContextBeforeAnotherNodeWins) {
  testsupport::tcpproxy::TestProxy proxy(db->GetServer().host, db->GetServer().port);
  ASSERT_TRUE(proxy.Ok());
  auto cutOff = OpenStore(proxy.Port());
  auto other = OpenStore();
  ASSERT_FALSE(HasFailure());
  auto [unlock, lockCtx, taken] = cutOff->DistributedLock(ctx, "job");
  ASSERT_TRUE(taken);
  std::this_thread::sleep_for(1500ms);

  std::atomic<SteadyClock::rep> heldEnded{0};
  const auto watch = lockCtx.OnDone([&] { heldEnded = SteadyClock::now().time_since_epoch().count(); });
  proxy.SetDown(true);
  const double lastRefresh = rowTime("job");  // nothing reaches the row from now on
  const auto downAt = SteadyClock::now();

  auto [otherUnlock, otherCtx] = other->WaitDistributedLock(ctx, "job");
  ASSERT_TRUE(otherUnlock);
  const auto wonAt = SteadyClock::now().time_since_epoch().count();
  ASSERT_NE(heldEnded.load(), 0);
  EXPECT_LT(heldEnded.load(), wonAt);
  EXPECT_LT(std::chrono::nanoseconds(heldEnded.load() - downAt.time_since_epoch().count()), 5s);
  EXPECT_GT(rowTime("job") - lastRefresh, 5.0);
  otherUnlock();
  unlock();
}

TEST_F(LocksTest, ARefreshStalledByARowLockEndsTheContextWithinFourSeconds) {
  auto a = OpenStore();
  ASSERT_FALSE(HasFailure());
  auto [unlock, lockCtx, taken] = a->DistributedLock(ctx, "job");
  ASSERT_TRUE(taken);
  auto conn = admin->Acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto tx = pgdb::Tx::Begin(ctx, **conn);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Every refresh after this waits for the row lock; the last one that succeeded started before.
  auto locked = tx->Exec(ctx, "select 1 from states where name = 'job' for update");
  ASSERT_TRUE(locked) << locked.error().Message();
  const auto lockedAt = SteadyClock::now();
  EXPECT_TRUE(lockCtx.WaitUntil(lockedAt + 4s + 750ms));
  EXPECT_GT(SteadyClock::now() - lockedAt, 2s);  // it was kept while refreshes could still succeed
  (void)tx->Rollback(ctx);
  unlock();
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
