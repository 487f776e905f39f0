// Readers, writers, walkers, subscribers, the expiry loop and its stopping, all at once on the
// steady clock; meant to run under ThreadSanitizer as well. Afterwards every counter must add up.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lapsekeep/cache.hpp"

namespace vesk::lapsekeep {
namespace {

using namespace std::chrono_literals;
using StrCache = Cache<std::string>;

// Eight workers hammer one cache while its expiry loop runs, and the totals are compared once they
// have all finished. The figures depend on timing, so the checks compare counters with each other
// or with zero, not with fixed numbers.
TEST(StressTest, ConcurrentUseKeepsTheCountersConsistent) {
  // Keys run from k0 to k299, so up to 300 entries compete for 200 places and capacity can push
  // entries out as well as the short lifetime.
  StrCache cache{WithTTL(2ms), WithCapacity(200)};
  // Atomic because insertions and evictions can come about on several threads at once.
  std::atomic<uint64_t> insertionsTold{0};
  std::atomic<uint64_t> evictionsTold{0};
  std::atomic<uint64_t> expiriesTold{0};
  const auto unInsert = cache.OnInsertion(
      [&](const Context&, const StrCache::ItemPtr&) { insertionsTold.fetch_add(1); });
  const auto unEvict =
      cache.OnEviction([&](const Context&, EvictionReason reason, const StrCache::ItemPtr& item) {
        item->Value();  // entries handed to subscribers stay readable
        evictionsTold.fetch_add(1);
        if (reason == EvictedOnExpiry) expiriesTold.fetch_add(1);
      });

  auto [ctx, cancel] = WithCancel(Context::Background());
  cache.Start(ctx);

  constexpr int kOps = 20000;
  std::atomic<uint64_t> lookups{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // Seeding with the worker's number fixes its sequence of keys and operations; only the
      // interleaving differs between runs.
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_int_distribution<int> keys(0, 299);
      std::uniform_int_distribution<int> ops(0, 19);
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "k" + std::to_string(keys(rng));
        const int op = ops(rng);
        if (op < 5) {
          // Every third round asks for no expiry, so such an entry has to leave by replacement,
          // capacity or deletion.
          cache.Set(key, "v" + std::to_string(i), (i % 3 == 0) ? NeverExpire : UseCacheTTL);
          continue;
        }
        if (op < 11) {
          if (const auto item = cache.Get(key)) item->Value();
          // Counted whether or not the key was found, since the final check sets this against hits
          // plus misses together.
          lookups.fetch_add(1);
          continue;
        }
        switch (op) {
          case 11:
            cache.Has(key);
            cache.Touch(key);
            break;
          case 12:
            cache.Delete(key);
            break;
          case 13:
            cache.GetAndDelete(key);
            lookups.fetch_add(1);
            break;
          case 14:
            cache.GetOrSet(key, "g");
            lookups.fetch_add(1);
            break;
          case 15:
            cache.Len();
            cache.Keys();
            break;
          case 16:
            cache.Range([&](const StrCache::ItemPtr& item) {
              item->ExpiresAt();
              return item->Key() != "k7";
            });
            break;
          case 17:
            if (i % 500 == 0) cache.DeleteAll();
            break;
          case 18:
            // One worker alone restarts the loop, so two Stop and Start pairs cannot interleave.
            // About 400 / 20 = 20 restarts are expected.
            if (t == 0 && i % 50 == 0) {
              cache.Stop();
              cache.Start(Context::Background());
            }
            break;
          default:
            cache.Items();
            break;
        }
      }
    });
  }
  workers.clear();  // joins
  cancel();         // the owner's context ends the first loop if it still runs
  // A loop restarted by worker 0 hangs on the background context, which cancel() does not reach,
  // so it has to be stopped here.
  cache.Stop();

  const Metrics m = cache.Metrics();
  EXPECT_EQ(m.Hits + m.Misses, lookups.load());
  // Entries still held have been inserted but not evicted; emptying the cache first is what lets
  // the two totals meet.
  cache.DeleteAll();
  const Metrics end = cache.Metrics();
  EXPECT_EQ(end.Insertions, end.Evictions);  // each entry left exactly once
  // Unsubscribing waits until after DeleteAll, so the last evictions are still told.
  unInsert();
  unEvict();
  EXPECT_EQ(insertionsTold.load(), end.Insertions);
  EXPECT_EQ(evictionsTold.load(), end.Evictions);
  EXPECT_GT(end.Insertions, 0u);
  EXPECT_GT(expiriesTold.load(), 0u);  // the expiry loop took part
}

}  // namespace
}  // namespace vesk::lapsekeep
