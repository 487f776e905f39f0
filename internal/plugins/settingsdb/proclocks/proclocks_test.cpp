// Named locks within one process: taking, waiting, and every way a hold ends.
#include "internal/plugins/settingsdb/proclocks/proclocks.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::plugins::settingsdb::proclocks {
namespace {

using namespace std::chrono_literals;

TEST(ProcessLocksTest, HeldUntilUnlockedAndFreeAtOnceAfterwards) {
  Locks locks;
  const Context ctx = Context::Background();
  auto [unlock, lockCtx, taken] = locks.TryLock(ctx, "data_migrate");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(unlock);
  EXPECT_FALSE(lockCtx.Done());

  auto [none, noneCtx, again] = locks.TryLock(ctx, "data_migrate");  // not re-entrant
  EXPECT_FALSE(again);
  EXPECT_FALSE(none);
  EXPECT_TRUE(noneCtx.Done());
  auto [otherUnlock, otherCtx, other] = locks.TryLock(ctx, "other");
  EXPECT_TRUE(other);

  unlock();
  EXPECT_TRUE(lockCtx.Done());
  EXPECT_FALSE(otherCtx.Done());
  auto [next, nextCtx, retaken] = locks.TryLock(ctx, "data_migrate");
  ASSERT_TRUE(retaken);
  unlock();  // a late second call of the first holder's unlock frees nothing
  EXPECT_FALSE(nextCtx.Done());
  EXPECT_FALSE(std::get<2>(locks.TryLock(ctx, "data_migrate")));
  next();
  otherUnlock();
}

TEST(ProcessLocksTest, TheCallersContextEndingReleases) {
  Locks locks;
  auto [callerCtx, cancelCaller] = WithCancel(Context::Background());
  auto [unlock, lockCtx, taken] = locks.TryLock(callerCtx, "l");
  ASSERT_TRUE(taken);
  cancelCaller();
  EXPECT_TRUE(lockCtx.Done());
  auto [next, nextCtx, retaken] = locks.TryLock(Context::Background(), "l");
  EXPECT_TRUE(retaken);
  unlock();  // the ended hold's unlock leaves the new holder alone
  EXPECT_FALSE(nextCtx.Done());
  next();
}

TEST(ProcessLocksTest, WaitTakesOnReleaseAndGivesUpWhenItsContextEnds) {
  Locks locks;
  const Context ctx = Context::Background();
  auto [unlock, lockCtx, taken] = locks.TryLock(ctx, "l");
  ASSERT_TRUE(taken);

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto [u, c] = locks.Lock(ctx, "l");
    got = static_cast<bool>(u) && !c.Done();
    if (u) u();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  unlock();
  waiter.join();
  EXPECT_TRUE(got);

  // A waiter behind a holder that never lets go returns when its own context ends.
  auto [stuck, stuckCtx, held] = locks.TryLock(ctx, "l");
  ASSERT_TRUE(held);
  // The clock starts before the timeout is set, so a pause between the two cannot make the wait
  // look shorter than the timeout.
  const auto start = std::chrono::steady_clock::now();
  auto [shortCtx, cancel] = WithTimeout(ctx, 50ms);
  auto [none, noneCtx] = locks.Lock(shortCtx, "l");
  EXPECT_FALSE(none);
  EXPECT_TRUE(noneCtx.Done());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(stuckCtx.Done());
  cancel();
  stuck();
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::proclocks
