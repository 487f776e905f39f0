// Insertion and eviction subscriptions: who is told what, with which reason, and what ending a
// subscription guarantees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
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
using StrCache = Cache<std::string>;

TEST(EventsTest, InsertionSubscribersHearOfNewKeysOnly) {
  StrCache cache;
  Recorder first;
  Recorder second;
  const auto un1 = cache.OnInsertion([&](const Context& ctx, const StrCache::ItemPtr& item) {
    // Holds for all three events: un1, which cancels this context, runs only after the third has
    // been recorded, and the check comes before the recording.
    EXPECT_FALSE(ctx.Done());
    first.Insertion(item);
  });
  const auto un2 = second.Insertions(cache);
  cache.Set("a", "1", NeverExpire);
  cache.Set("a", "2", NeverExpire);  // an update
  cache.GetOrSet("a", "3");          // a hit
  cache.GetOrSet("b", "1");
  cache.Set("c", "1", NeverExpire);
  EXPECT_EQ(first.WaitFor(3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(second.WaitFor(3), (std::vector<std::string>{"a", "b", "c"}));
  // The callback refers to first, which is destroyed before the cache, so the subscription has to
  // end inside this scope.
  un1();
  un2();
  EXPECT_EQ(first.Events().size(), 3u);
}

TEST(EventsTest, EvictionSubscribersHearEveryRemovalWithItsReason) {
  StrCache cache;
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  for (const char* k : {"a", "b", "c", "d"}) cache.Set(k, "v", NeverExpire);
  cache.Delete("absent");  // tells nobody
  cache.Delete("a");
  cache.GetAndDelete("b");
  cache.GetAndDelete("b");  // a miss tells nobody
  cache.DeleteAll();
  const auto got = events.WaitFor(4);
  // Must stop the test on a mismatch, since the indexing and the iterator arithmetic below need
  // four elements.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a:1");
  EXPECT_EQ(got[1], "b:1");
  // The order in which DeleteAll reports c and d is left open, so either is accepted.
  EXPECT_TRUE(std::is_permutation(got.begin() + 2, got.end(),
                                  std::vector<std::string>{"c:1", "d:1"}.begin()));
  unsubscribe();
  // Unsubscribing drains the queue and joins the thread, so a stray event from one of the two
  // misses would be counted by now.
  EXPECT_EQ(events.Events().size(), 4u);
}

TEST(EventsTest, UnsubscribeWaitsForRunningCallbacksAndStopsFurtherOnes) {
  StrCache cache;
  std::promise<Context> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> running{false};
  const auto unsubscribe = cache.OnInsertion([&](const Context& ctx, const StrCache::ItemPtr&) {
    running = true;
    // Only the first call blocks. The second, for "queued", must skip this branch, because setting
    // the promise twice throws.
    if (calls++ == 0) {
      entered.set_value(ctx);
      released.wait();
    }
    running = false;
  });
  cache.Set("first", "v", NeverExpire);
  // Returns once the worker is inside the first callback, so the next event has to wait in the
  // queue behind it.
  const Context subscription = entered.get_future().get();
  cache.Set("queued", "v", NeverExpire);  // reported before the unsubscribe: still handed over

  std::atomic<bool> returned{false};
  // Needs its own thread: unsubscribe joins the worker, which stays blocked until release is set
  // further down.
  std::thread ender([&] {
    unsubscribe();
    returned = true;
  });
  // The unsubscribe cancels the subscription's context at once, then waits for the callback.
  ASSERT_TRUE(Eventually([&] { return subscription.Done(); }));
  std::this_thread::sleep_for(50ms);  // room for a faulty unsubscribe to return early
  EXPECT_FALSE(returned);
  release.set_value();
  ender.join();
  EXPECT_FALSE(running);
  EXPECT_EQ(calls, 2);

  cache.Set("after", "v", NeverExpire);
  cache.Delete("after");
  // Can be checked without waiting, as the subscription's thread has already been joined.
  EXPECT_EQ(calls, 2);
  unsubscribe();  // a second call does nothing
}

TEST(EventsTest, CallbacksMayUseTheCache) {
  StrCache cache;
  Recorder events;
  const auto unsubscribe = cache.OnInsertion([&](const Context&, const StrCache::ItemPtr& item) {
    // Runs on the subscription's thread with its queue unlocked, so this Set can post to the same
    // queue. The new event is handed over only after this call returns, hence "source" is recorded
    // before "derived".
    if (item->Key() == "source") cache.Set("derived", item->Value() + "!", NeverExpire);
    events.Insertion(item);
  });
  cache.Set("source", "v", NeverExpire);
  EXPECT_EQ(events.WaitFor(2), (std::vector<std::string>{"source", "derived"}));
  EXPECT_EQ(cache.Get("derived")->Value(), "v!");
  unsubscribe();
}

TEST(EventsTest, DestroyingTheCacheEndsSubscriptionsAndLaterUnsubscribesAreHarmless) {
  // Declared outside the block so that it outlives the cache, whose end still delivers events to
  // it.
  Recorder events;
  Unsubscribe unsubscribe;
  {
    auto clock = std::make_shared<ManualClock>();
    StrCache cache{WithClock(clock)};
    unsubscribe = events.Evictions(cache);
    cache.OnInsertion([](const Context&, const StrCache::ItemPtr&) {});  // never unsubscribed
    cache.Start(Context::Background());
    for (int i = 0; i < 50; ++i) cache.Set("k" + std::to_string(i), "v", NeverExpire);
    cache.DeleteAll();
  }
  // Every event reported before the cache went was handed over before it finished going.
  EXPECT_EQ(events.Events().size(), 50u);
  // The closure shares ownership of the subscription, so it is still valid here; its thread has
  // already been joined, and closing it again has nothing to wait for.
  unsubscribe();
}

}  // namespace
}  // namespace vesk::lapsekeep
