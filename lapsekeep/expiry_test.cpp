// The expiry queue and the expiry loop: removal in expiry order, Len over an expired top, and the
// loop's waking, stopping and ending with its owner's context, all on a clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lapsekeep/cache.hpp"
#include "lapsekeep/cache_helpers_test.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::lapsekeep {
namespace {

using testsupport::manualclock::ManualClock;

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Recorder;
using IntCache = Cache<int>;

class ExpiryTest : public ::testing::Test {
protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Entries with random lifetimes, some re-armed or shortened after the fact: after each step of the
// clock, exactly those whose instant has passed are gone, and Len agrees.
TEST_F(ExpiryTest, DeleteExpiredRemovesExactlyWhatHasExpiredInOrder) {
  IntCache cache{WithClock(clock_)};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> seconds(1, 200);
  std::vector<IntCache::ItemPtr> items;
  for (int i = 0; i < 300; ++i) {
    const Duration ttl = (i % 10 == 0) ? NeverExpire : Duration(std::chrono::seconds(seconds(rng)));
    items.push_back(cache.Set("k" + std::to_string(i), i, ttl));
  }
  clock_->Advance(30s);
  for (int i = 1; i < 300; i += 7) cache.Touch("k" + std::to_string(i));        // later
  for (int i = 2; i < 300; i += 11) cache.Set("k" + std::to_string(i), i, 5s);  // earlier
  for (int i = 3; i < 300; i += 13) cache.Set("k" + std::to_string(i), i, KeepItemTTL);

  for (int step = 0; step < 50; ++step) {
    clock_->Advance(5s);
    std::vector<std::string> want;
    for (const auto& item : items) {
      if (!item->IsExpired()) want.push_back(item->Key());
    }
    EXPECT_EQ(cache.Len(), want.size()) << "step " << step;
    cache.DeleteExpired();
    std::vector<std::string> keys = cache.Keys();
    std::sort(want.begin(), want.end());
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys, want) << "step " << step;
    EXPECT_EQ(cache.Items().size(), cache.Len());
  }
  // Only the entries that never expire are left.
  const auto everlasting =
      static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const auto& item) {
        return item->TTL() <= Duration::zero();
      }));
  EXPECT_GT(everlasting, 20u);
  EXPECT_EQ(cache.Len(), everlasting);
  EXPECT_EQ(cache.Metrics().Evictions, items.size() - everlasting);
}

TEST_F(ExpiryTest, DeleteExpiredTellsEachRemovalOnceAndStopsAtTheFirstLiveEntry) {
  IntCache cache{WithClock(clock_)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  cache.DeleteExpired();  // empty: nothing happens
  cache.Set("late", 0, 30s);
  cache.Set("first", 0, 10s);
  cache.Set("same1", 0, 20s);
  cache.Set("same2", 0, 20s);
  cache.Set("never", 0, NeverExpire);
  clock_->Advance(10s);
  cache.DeleteExpired();  // the head is live at its very instant
  EXPECT_EQ(cache.Metrics().Evictions, 0u);
  clock_->Advance(11s);
  cache.DeleteExpired();
  const auto got = events.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first:3");
  EXPECT_TRUE(std::is_permutation(got.begin() + 1, got.end(),
                                  std::vector<std::string>{"same1:3", "same2:3"}.begin()));
  std::vector<std::string> keys = cache.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"late", "never"}));
  unsubscribe();
}

TEST_F(ExpiryTest, LenCountsEntriesThatNeverExpire) {
  IntCache cache{WithClock(clock_)};
  EXPECT_EQ(cache.Len(), 0u);
  for (int i = 0; i < 20; ++i) cache.Set("e" + std::to_string(i), i, std::chrono::seconds(i + 1));
  for (int i = 0; i < 5; ++i) cache.Set("n" + std::to_string(i), i, NeverExpire);
  EXPECT_EQ(cache.Len(), 25u);
  clock_->Advance(10s + 1ns);
  EXPECT_EQ(cache.Len(), 15u);
  clock_->Advance(1h);
  EXPECT_EQ(cache.Len(), 5u);
}

// Waits until the cache's expiry loop watches the clock, i.e. has started; or has ended (n = 0).
void WaitForLoops(const ManualClock& clock, std::size_t n) {
  ASSERT_TRUE(Eventually([&] { return clock.Watchers() == n; })) << "loops: " << clock.Watchers();
}

TEST_F(ExpiryTest, TheLoopRemovesEntriesWhenTheyFallDue) {
  IntCache cache{WithClock(clock_), WithTTL(10s)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  cache.Start(Context::Background());
  WaitForLoops(*clock_, 1);
  cache.Set("a", 1, UseCacheTTL);
  cache.Set("b", 2, 20s);
  clock_->Advance(11s);
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"a:3"});
  clock_->Advance(10s);
  EXPECT_EQ(events.WaitFor(2), (std::vector<std::string>{"a:3", "b:3"}));
  EXPECT_EQ(cache.Metrics().Evictions, 2u);
  cache.Stop();
  unsubscribe();
}

// Entries falling due one after the other are swept together: after a sweep the loop waits for
// the sweep grain even when the next entry is due sooner. Due entries stay invisible meanwhile.
TEST_F(ExpiryTest, SweepsComeAtMostOncePerGrain) {
  IntCache cache{WithClock(clock_)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  cache.Start(Context::Background());
  WaitForLoops(*clock_, 1);
  cache.Set("a", 1, 1s);
  cache.Set("b", 2, 1s + 1ms);
  cache.Set("c", 3, 1s + 5ms);
  clock_->Advance(1s + 500us);
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"a:3"});
  clock_->Advance(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cache.Metrics().Evictions, 1u);
  EXPECT_FALSE(cache.Has("b"));
  EXPECT_FALSE(cache.Has("c"));
  clock_->Advance(IntCache::kSweepGrain);
  EXPECT_EQ(events.WaitFor(3).size(), 3u);
  EXPECT_EQ(cache.Metrics().Evictions, 3u);
  cache.Stop();
  unsubscribe();
}

// The loop sleeps until the earliest entry held when it started is due (an hour, or nothing at
// all); a shorter entry stored later must wake it, or nothing would be removed before that.
TEST_F(ExpiryTest, AnEarlierEntryWakesTheSleepingLoop) {
  struct Case {
    const char* name;
    Duration heldTTL;
  };
  const Case cases[] = {{"earlier than the head", 1h},
                        {"first among everlasting ones", NeverExpire}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntCache cache{WithClock(clock_)};
    Recorder events;
    const auto unsubscribe = events.Evictions(cache);
    cache.Set("held", 1, c.heldTTL);
    cache.Start(Context::Background());
    WaitForLoops(*clock_, 1);
    cache.Set("later", 1, 2h);  // later than the head: no wake needed
    cache.Set("short", 2, 1s);
    clock_->Advance(2s);
    EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"short:3"});
    EXPECT_EQ(cache.Len(), 2u);
    cache.Stop();
    unsubscribe();
  }
}

TEST_F(ExpiryTest, StoppingALoopThatDoesNotRunReturnsAtOnce) {
  IntCache cache{WithClock(clock_)};
  cache.Stop();  // never started
  cache.Start(Context::Background());
  cache.Start(Context::Background());  // a loop already runs: nothing more starts
  WaitForLoops(*clock_, 1);
  cache.Stop();
  WaitForLoops(*clock_, 0);
  cache.Stop();  // already stopped

  auto [ctx, cancel] = WithCancel(Context::Background());
  cache.Start(ctx);
  cancel();
  WaitForLoops(*clock_, 0);
  cache.Stop();  // ended by its context
}

TEST_F(ExpiryTest, AfterStopNothingExpiresByItselfAndWritersNeverWait) {
  IntCache cache{WithClock(clock_)};
  cache.Start(Context::Background());
  WaitForLoops(*clock_, 1);
  cache.Stop();
  WaitForLoops(*clock_, 0);
  for (int i = 0; i < 100; ++i)
    cache.Set("k" + std::to_string(i), i, std::chrono::seconds(100 - i));
  clock_->Advance(1000s);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_FALSE(cache.Has("k1"));
  EXPECT_EQ(cache.Metrics().Evictions, 0u);
  EXPECT_EQ(cache.Items().size(), 0u);
}

TEST_F(ExpiryTest, TheOwnersContextEndingStopsTheLoopAndANewStartReplacesIt) {
  IntCache cache{WithClock(clock_)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cache.Start(ctx);
  WaitForLoops(*clock_, 1);
  cancel();
  WaitForLoops(*clock_, 0);
  cache.Set("k", 1, 1s);
  clock_->Advance(2s);
  EXPECT_EQ(cache.Metrics().Evictions, 0u);

  cache.Start(Context::Background());
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"k:3"});
  unsubscribe();
}

TEST_F(ExpiryTest, TheSteadyClockLoopRemovesDueEntriesWithinItsOwnTime) {
  IntCache cache{WithTTL(1ms)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  cache.Start(Context::Background());
  cache.Set("a", 1, UseCacheTTL);
  cache.Set("b", 1, NeverExpire);
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"a:3"});
  EXPECT_EQ(cache.Keys(), std::vector<std::string>{"b"});
  unsubscribe();
}

}  // namespace
}  // namespace vesk::lapsekeep
