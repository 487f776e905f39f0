// Entry operations of the cache on a clock moved by hand: time-to-live rules, touching on hit,
// least-recently-used order and capacity, counters, loaders, costs and walks.
#include "lapsekeep/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lapsekeep/cache_helpers_test.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::lapsekeep {
namespace {

using testsupport::manualclock::ManualClock;

using namespace std::chrono_literals;
using testing::Recorder;
using StrCache = Cache<std::string>;

// Takes its argument by value and sorts the copy. Keys lists entries in the order of the index,
// which is not fixed, so key lists are sorted before a comparison.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keys from the most recently used to the least.
std::vector<std::string> LruOrder(StrCache& cache) {
  std::vector<std::string> keys;
  // Range skips expired entries, so a held but expired key is missing from the answer. The walk
  // itself counts no hit and marks no entry used, so a test may call this between steps without
  // disturbing the order it checks.
  cache.Range([&](const StrCache::ItemPtr& item) {
    keys.push_back(item->Key());
    return true;
  });
  return keys;
}

// A fresh fixture per test means a fresh clock, shared by the caches the test makes. No test here
// calls Start, so no loop removes anything: an expired entry stays held until a step of the test
// updates, evicts or sweeps it.
class CacheTest : public ::testing::Test {
protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(CacheTest, TimeToLiveRules) {
  struct Case {
    const char* name;
    Duration defaultTTL;
    Duration setTTL;
    Duration wantTTL;
    bool expires;
  };
  // The TTL the entry reports is the one it ended up with, not the one passed: UseCacheTTL, and
  // KeepItemTTL on a new key, are replaced by the cache's default, while other negative values are
  // kept as given.
  const Case cases[] = {
      {"no options: UseCacheTTL never expires", 0s, UseCacheTTL, 0s, false},
      {"UseCacheTTL takes the default", 10s, UseCacheTTL, 10s, true},
      {"a positive TTL wins over the default", 10s, 3s, 3s, true},
      {"NeverExpire", 10s, NeverExpire, NeverExpire, false},
      {"any other negative TTL never expires", 10s, -5s, -5s, false},
      {"KeepItemTTL on a new key takes the default", 10s, KeepItemTTL, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrCache cache{WithClock(clock_), WithTTL(c.defaultTTL)};
    const Instant setAt = clock_->Now();
    const auto item = cache.Set("k", "v", c.setTTL);
    EXPECT_EQ(item->TTL(), c.wantTTL);
    // An empty Instant marks an entry without expiry. The row with 3s expects setAt + 3s, the
    // NeverExpire row expects Instant{}, and so does the first row, whose TTL resolves to 0.
    EXPECT_EQ(item->ExpiresAt(), c.expires ? setAt + c.wantTTL : Instant{});
    // Far past the longest TTL in the table, 10s, so only entries without an expiry can still be
    // live.
    clock_->Advance(100h);
    EXPECT_EQ(item->IsExpired(), c.expires);
    EXPECT_EQ(cache.Get("k") == nullptr, c.expires);
  }
}

// The expiry test is strict: at exactly 10s the entry counts as live, one nanosecond later it does
// not. Has, Len and Get each reach that decision by a different path, so the boundary is checked
// through all three.
TEST_F(CacheTest, LiveAtItsExpiryInstantAndExpiredJustAfter) {
  StrCache cache{WithClock(clock_)};
  cache.Set("k", "v", 10s);
  clock_->Advance(10s);
  EXPECT_TRUE(cache.Has("k"));
  EXPECT_EQ(cache.Len(), 1u);
  clock_->Advance(1ns);
  EXPECT_FALSE(cache.Has("k"));
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Get("k"), nullptr);
}

TEST_F(CacheTest, SetOnAnExistingKeyUpdatesTheSameEntryInPlace) {
  StrCache cache{WithClock(clock_), WithTTL(10s)};
  const auto first = cache.Set("a", "1", UseCacheTTL);
  cache.Set("b", "2", UseCacheTTL);
  const Instant expiresAt = first->ExpiresAt();
  clock_->Advance(4s);

  // Four seconds into a 10s life, KeepItemTTL changes the value only: the expiry stays 10s after
  // the first Set instead of moving to 14s.
  const auto kept = cache.Set("a", "1b", KeepItemTTL);
  EXPECT_EQ(kept, first);
  EXPECT_EQ(first->Value(), "1b");  // seen through the reference handed out before
  EXPECT_EQ(first->TTL(), 10s);
  EXPECT_EQ(first->ExpiresAt(), expiresAt);
  // An update counts as a use, so "a" moves ahead of "b" although "b" was inserted later.
  EXPECT_EQ(LruOrder(cache), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.Metrics().Insertions, 2u);

  cache.Set("a", "1c", 30s);
  EXPECT_EQ(first->ExpiresAt(), clock_->Now() + 30s);
  // A TTL that is not positive clears the expiry instant, so the 30s armed just before no longer
  // applies.
  cache.Set("a", "1d", NeverExpire);
  EXPECT_EQ(first->ExpiresAt(), Instant{});
  clock_->Advance(100h);
  EXPECT_EQ(cache.Get("a"), first);
  EXPECT_EQ(cache.Metrics().Insertions, 2u);
}

TEST_F(CacheTest, AnExpiredEntryStillHeldIsUpdatedNotInserted) {
  StrCache cache{WithClock(clock_), WithTTL(10s)};
  const auto item = cache.Set("k", "old", UseCacheTTL);
  clock_->Advance(11s);

  // KeepItemTTL leaves it expired.
  EXPECT_EQ(cache.Set("k", "kept", KeepItemTTL), item);
  // The Set above returned the entry, yet lookups miss it: its expiry at 10s still stands while
  // the clock reads 11s.
  EXPECT_EQ(cache.Get("k"), nullptr);

  // Any other TTL revives the same entry.
  EXPECT_EQ(cache.Set("k", "new", UseCacheTTL), item);
  ASSERT_EQ(cache.Get("k"), item);
  EXPECT_EQ(item->Value(), "new");
  // The miss is the Get after KeepItemTTL and the hit is the Get after the revival. Both later
  // Sets are updates, so the one insertion is the first Set.
  EXPECT_EQ(cache.Metrics(), (Metrics{.Insertions = 1, .Hits = 1, .Misses = 1, .Evictions = 0}));
}

TEST_F(CacheTest, TouchOnHit) {
  struct Case {
    const char* name;
    bool cacheDisables;
    bool callDisables;
    bool rearmed;
  };
  const Case cases[] = {
      {"touch on hit re-arms", false, false, true},
      {"cache with touch on hit off", true, false, false},
      {"per-call option turns it off for one lookup", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrCache cache{WithClock(clock_), WithTTL(10s)};
    // Built with touching off from the start, since that is a setting of the whole cache; the
    // third case instead uses the ordinary cache and passes the option to a single Get.
    StrCache off{WithClock(clock_), WithTTL(10s), WithDisableTouchOnHit()};
    StrCache& used = c.cacheDisables ? off : cache;
    const auto item = used.Set("k", "v", UseCacheTTL);
    // Inserted after "k", so "k" can only be at the front later because the Get moved it there.
    used.Set("other", "v", UseCacheTTL);
    const Instant setAt = clock_->Now();
    clock_->Advance(6s);
    const auto got = c.callDisables ? used.Get("k", {WithDisableTouchOnHit()}) : used.Get("k");
    ASSERT_EQ(got, item);
    // With the hit at 6s, a re-armed entry expires 16s after the Set and an untouched one still at
    // 10s.
    EXPECT_EQ(item->ExpiresAt(), c.rearmed ? clock_->Now() + 10s : setAt + 10s);
    // A hit moves the entry to the front whether or not it re-arms it.
    EXPECT_EQ(LruOrder(used).front(), "k");
    // Now 11s after the Set, between the two possible expiry instants, so Has tells the cases
    // apart.
    clock_->Advance(5s);
    EXPECT_EQ(used.Has("k"), c.rearmed);
  }
}

TEST_F(CacheTest, TouchReArmsEvenWithTouchOnHitOffAndHitsNeverArmNonExpiringEntries) {
  StrCache cache{WithClock(clock_), WithTTL(10s), WithDisableTouchOnHit()};
  const auto item = cache.Set("k", "v", UseCacheTTL);
  const auto forever = cache.Set("forever", "v", NeverExpire);
  clock_->Advance(6s);
  // Touch asks for re-arming whatever the cache's option says, so the expiry moves from 10s to 16s
  // after the Set.
  cache.Touch("k");
  EXPECT_EQ(item->ExpiresAt(), clock_->Now() + 10s);
  EXPECT_EQ(LruOrder(cache).front(), "k");
  cache.Touch("forever");
  EXPECT_EQ(forever->ExpiresAt(), Instant{});

  // The same rule through Get with touching on: no default TTL means the entry has TTL 0, and a
  // hit must not give it an expiry.
  StrCache touching{WithClock(clock_)};
  const auto plain = touching.Set("k", "v", UseCacheTTL);
  touching.Get("k");
  EXPECT_EQ(plain->ExpiresAt(), Instant{});
  EXPECT_EQ(cache.Metrics().Hits, 0u);  // Touch counts nothing
}

TEST_F(CacheTest, AnExpiredEntryIsInvisibleUntilRemoved) {
  StrCache cache{WithClock(clock_)};
  cache.Set("gone", "v", 1s);
  cache.Set("live", "v", NeverExpire);
  clock_->Advance(2s);

  EXPECT_EQ(cache.Get("gone"), nullptr);
  EXPECT_FALSE(cache.Has("gone"));
  EXPECT_EQ(cache.Keys(), std::vector<std::string>{"live"});
  EXPECT_EQ(cache.Items().size(), 1u);
  EXPECT_EQ(cache.Items().count("live"), 1u);
  EXPECT_EQ(LruOrder(cache), std::vector<std::string>{"live"});
  // Both entries sit in the expiry queue, the one without expiry too; Len takes the expired one
  // off the total, 2 - 1 = 1.
  EXPECT_EQ(cache.Len(), 1u);
  cache.Touch("gone");  // changes nothing
  EXPECT_FALSE(cache.Has("gone"));

  cache.DeleteAll();  // the held but expired entry is evicted too
  // The single miss is the Get of "gone". Has, Touch, the listings and the walk count nothing.
  EXPECT_EQ(cache.Metrics(), (Metrics{.Insertions = 2, .Hits = 0, .Misses = 1, .Evictions = 2}));
  EXPECT_EQ(cache.Len(), 0u);
}

TEST_F(CacheTest, CapacityEvictsTheLeastRecentlyUsedEntry) {
  StrCache cache{WithClock(clock_), WithCapacity(3)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  cache.Set("a", "v", NeverExpire);
  cache.Set("b", "v", NeverExpire);
  cache.Set("c", "v", NeverExpire);
  // The order from most recently used is now a, c, b, and the update of "c" makes it c, a, b. So
  // "b" is the one to go when "d" arrives.
  cache.Get("a");
  cache.Set("c", "v2", NeverExpire);  // an update never evicts
  EXPECT_EQ(cache.Metrics().Evictions, 0u);

  cache.Set("d", "v", NeverExpire);
  EXPECT_EQ(LruOrder(cache), (std::vector<std::string>{"d", "c", "a"}));

  // The back of the order goes even when it has expired, and only one entry goes.
  cache.Set("e", "v", 1s);
  // Storing "e" evicted "a" and left e, d, c. These two hits make it c, d, e, putting "e" at the
  // back just before it expires.
  cache.Get("d");
  cache.Get("c");
  clock_->Advance(2s);
  cache.Set("f", "v", NeverExpire);
  EXPECT_EQ(Sorted(cache.Keys()), (std::vector<std::string>{"c", "d", "f"}));
  EXPECT_EQ(cache.Metrics().Evictions, 3u);
  // Reason 2 is eviction at capacity, also for "e", which had expired but was pushed out by "f"
  // rather than swept. Events arrive on the subscription's own thread, hence the wait.
  EXPECT_EQ(events.WaitFor(3), (std::vector<std::string>{"b:2", "a:2", "e:2"}));
  // The recorder is declared after the cache and so destroyed before it, while the callback holds
  // a plain pointer to the recorder. The subscription is therefore ended while the recorder still
  // exists.
  unsubscribe();
}

TEST_F(CacheTest, CountersFollowEveryOperation) {
  StrCache cache{WithClock(clock_), WithTTL(10s)};
  struct Step {
    const char* name;
    std::function<void()> run;
    Metrics want;
  };
  // The expected numbers are insertions, hits, misses and evictions in that order. They are
  // running totals over one cache, so a row depends on the rows before it: inserting or reordering
  // a step shifts the later expectations.
  const Step steps[] = {
      {"insert", [&] { cache.Set("a", "1", UseCacheTTL); }, {1, 0, 0, 0}},
      {"update", [&] { cache.Set("a", "2", UseCacheTTL); }, {1, 0, 0, 0}},
      {"hit", [&] { cache.Get("a"); }, {1, 1, 0, 0}},
      {"miss", [&] { cache.Get("zz"); }, {1, 1, 1, 0}},
      {"Has, Touch, Keys count nothing",
       [&] {
         cache.Has("a");
         cache.Touch("a");
         cache.Keys();
       },
       {1, 1, 1, 0}},
      {"delete of an absent key", [&] { cache.Delete("zz"); }, {1, 1, 1, 0}},
      {"GetOrSet miss", [&] { cache.GetOrSet("b", "1"); }, {2, 1, 2, 0}},
      {"GetOrSet hit", [&] { cache.GetOrSet("b", "1"); }, {2, 2, 2, 0}},
      {"GetAndDelete hit", [&] { cache.GetAndDelete("b"); }, {2, 3, 2, 1}},
      {"GetAndDelete miss", [&] { cache.GetAndDelete("b"); }, {2, 3, 3, 1}},
      {"delete", [&] { cache.Delete("a"); }, {2, 3, 3, 2}},
      {"DeleteAll counts each entry and resets nothing",
       [&] {
         // "a" and "b" are gone by now, so DeleteAll finds just these two: insertions go from 2 to
         // 4 and evictions from 2 to 4.
         cache.Set("x", "1", UseCacheTTL);
         cache.Set("y", "1", UseCacheTTL);
         cache.DeleteAll();
       },
       {4, 3, 3, 4}},
      {"expiry",
       [&] {
         cache.Set("z", "1", 1s);
         clock_->Advance(2s);
         // An expired entry is counted as evicted when the sweep removes it, not when its time
         // passes.
         cache.DeleteExpired();
       },
       {5, 3, 3, 5}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(cache.Metrics(), step.want);
  }
}

TEST_F(CacheTest, GetAndDelete) {
  StrCache cache{WithClock(clock_)};
  Recorder events;
  const auto unsubscribe = events.Evictions(cache);
  const auto item = cache.Set("k", "v", NeverExpire);
  const auto [got, found] = cache.GetAndDelete("k");
  EXPECT_TRUE(found);
  EXPECT_EQ(got, item);
  EXPECT_EQ(item->Value(), "v");  // the reference outlives the entry's stay
  EXPECT_FALSE(cache.Has("k"));
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"k:1"});

  const auto [none, foundAgain] = cache.GetAndDelete("k");
  EXPECT_FALSE(foundAgain);
  EXPECT_EQ(none, nullptr);
  unsubscribe();
}

TEST_F(CacheTest, GetOrSetFunc) {
  StrCache cache{WithClock(clock_), WithTTL(10s)};
  int calls = 0;
  // Counts its runs, to show that a hit does not call the function at all.
  const auto make = [&] {
    ++calls;
    return std::string("made");
  };

  const auto [created, found] = cache.GetOrSetFunc("k", make);
  EXPECT_FALSE(found);
  EXPECT_EQ(created->Value(), "made");
  EXPECT_EQ(created->TTL(), 10s);
  const auto [again, foundAgain] = cache.GetOrSetFunc("k", make);
  EXPECT_TRUE(foundAgain);
  EXPECT_EQ(again, created);
  EXPECT_EQ(calls, 1);

  // The per-call options start as a copy of the cache's, so WithTTL here replaces the 10s default
  // for this one entry.
  const auto [custom, _] = cache.GetOrSetFunc("short", make, {WithTTL(2s)});
  EXPECT_EQ(custom->TTL(), 2s);

  // An expired entry still held is updated in place, not inserted again.
  clock_->Advance(11s);
  const auto [revived, wasLive] = cache.GetOrSetFunc("k", make);
  EXPECT_FALSE(wasLive);
  EXPECT_EQ(revived, created);
  EXPECT_EQ(calls, 3);
  // Three misses for three runs of the function, but two insertions, because the revival of "k" is
  // an update.
  EXPECT_EQ(cache.Metrics(), (Metrics{.Insertions = 2, .Hits = 1, .Misses = 3, .Evictions = 0}));
}

TEST_F(CacheTest, TheLoaderAnswersMissesWithNoLockHeldAndIsNotStored) {
  std::vector<std::string> asked;
  StrCache cache{WithClock(clock_), WithLoader<std::string>([&](StrCache& c, std::string_view key) {
                   asked.emplace_back(key);
                   // Calling the cache here would deadlock if a lock were still held.
                   EXPECT_FALSE(c.Has(key));
                   // Stored under a different key, so that the later check on "k" shows the cache
                   // itself does not store the loader's answer under the key asked for.
                   return c.Set("loaded-" + std::string(key), "from loader", NeverExpire);
                 })};
  const auto got = cache.Get("k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Key(), "loaded-k");
  EXPECT_FALSE(cache.Has("k"));
  EXPECT_EQ(cache.Get("loaded-k"), got);  // a hit: the loader is not asked

  // Nothing was deleted: true here means that the loader returned an entry, and "loaded-x" stays
  // in the cache.
  const auto [fromDelete, found] = cache.GetAndDelete("x");
  EXPECT_TRUE(found);
  EXPECT_EQ(fromDelete->Key(), "loaded-x");

  cache.GetOrSet("y", "set");  // never asks the loader
  EXPECT_EQ(asked, (std::vector<std::string>{"k", "x"}));
  // A null loader given for one call replaces the cache's own, so this is a plain miss.
  EXPECT_EQ(cache.Get("k", {WithLoader<std::string>(nullptr)}), nullptr);
}

// GetValue answers as Get does, with a copy of the value: in both kinds of hit path (reading
// beside other readers, and re-arming on hit), for an expired entry, and from the loader.
TEST_F(CacheTest, GetValueAnswersAsGetDoesWithACopy) {
  for (const bool touchOnHit : {false, true}) {
    SCOPED_TRACE(touchOnHit);
    std::vector<std::string> asked;
    const Loader<std::string> loader = [&](StrCache& c, std::string_view key) -> StrCache::ItemPtr {
      asked.emplace_back(key);
      if (key != "loadable") return nullptr;
      return c.Set("loaded", "from loader", NeverExpire);
    };
    StrCache cache{WithClock(clock_), WithLoader(loader)};
    const auto hit = cache.Set("k", "v1", 10s);
    // The option decides the path: with touching off, this unlimited cache answers under the
    // shared lock; with touching on, it takes the lock for writing and re-arms.
    const auto get = [&](std::string_view key) {
      return touchOnHit ? cache.GetValue(key) : cache.GetValue(key, {WithDisableTouchOnHit()});
    };
    EXPECT_EQ(get("k"), std::optional<std::string>("v1"));
    cache.Set("k", "v2", KeepItemTTL);
    EXPECT_EQ(get("k"), std::optional<std::string>("v2")) << "a later set is seen";
    clock_->Advance(6s);
    EXPECT_EQ(get("k"), std::optional<std::string>("v2"));
    // 12s after the Set. The touching run was re-armed at 6s and lives until 16s; in the other,
    // the expiry at 10s has passed.
    clock_->Advance(6s);
    // Re-armed by the hits when touching on hit, expired otherwise.
    EXPECT_EQ(get("k"), touchOnHit ? std::optional<std::string>("v2") : std::nullopt);
    EXPECT_EQ(hit->IsExpired(), !touchOnHit);
    EXPECT_EQ(get("absent"), std::nullopt);
    EXPECT_EQ(get("loadable"), std::optional<std::string>("from loader"));
    EXPECT_FALSE(cache.Has("loadable"));
    // Without touching, the last lookup of "k" is a miss, so the loader is asked for it too. That
    // also moves one count from hits to misses below.
    const std::vector<std::string> wantAsked =
        touchOnHit ? std::vector<std::string>{"absent", "loadable"} : std::vector<std::string>{"k", "absent", "loadable"};
    EXPECT_EQ(asked, wantAsked);
    const Metrics m = cache.Metrics();
    EXPECT_EQ(m.Hits, touchOnHit ? 4u : 3u);
    EXPECT_EQ(m.Misses, touchOnHit ? 2u : 3u);
  }
}

TEST_F(CacheTest, CostLimitEvictsFromTheBackEvenTheNewEntry) {
  const auto byLength = [](const Item<std::string>& item) { return item.Value().size(); };
  StrCache cache{WithClock(clock_), WithMaxCost(10),
                 WithItemOptions<std::string>({WithCostFunc<std::string>(byLength)})};
  // Insertions and evictions are separate subscriptions on separate threads, with no fixed order
  // between them. A recorder for each keeps its list comparable.
  Recorder inserted;
  Recorder evicted;
  const auto unInsert = inserted.Insertions(cache);
  const auto unEvict = evicted.Evictions(cache);

  // Costs of 4, 4 and 2 add up to exactly the limit of 10, and eviction starts only above it.
  cache.Set("a", "1234", NeverExpire);
  cache.Set("b", "1234", NeverExpire);
  cache.Set("c", "12", NeverExpire);
  EXPECT_EQ(cache.Len(), 3u);
  cache.Set("b", "123456", NeverExpire);  // an update grows the total to 12: "a" goes
  EXPECT_EQ(Sorted(cache.Keys()), (std::vector<std::string>{"b", "c"}));

  // The total becomes 8 + 11 = 19. Evicting "c" leaves 17, "b" leaves 11, still over 10, so the
  // new entry goes as well. Set returns it all the same, and its insertion is counted and told to
  // subscribers.
  const auto huge = cache.Set("huge", "12345678901", NeverExpire);
  EXPECT_EQ(huge->Key(), "huge");
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Metrics().Insertions, 4u);
  EXPECT_EQ(inserted.WaitFor(4), (std::vector<std::string>{"a", "b", "c", "huge"}));
  EXPECT_EQ(evicted.WaitFor(4), (std::vector<std::string>{"a:4", "c:4", "b:4", "huge:4"}));

  // Fits only if the evictions above brought the total back to 0.
  cache.Set("d", "1234567890", NeverExpire);  // exactly the limit fits
  EXPECT_TRUE(cache.Has("d"));
  unInsert();
  unEvict();
}

TEST_F(CacheTest, VersionCountsUpdatesWhenOn) {
  Cache<int> versioned{WithClock(clock_), WithItemOptions<int>({WithVersion<int>(true)})};
  const auto item = versioned.Set("k", 1, NeverExpire);
  // The version starts at 0 and goes up by one per update, whatever TTL is passed. With the option
  // off it reads -1.
  EXPECT_EQ(item->Version(), 0);
  versioned.Set("k", 2, KeepItemTTL);
  versioned.Set("k", 3, NeverExpire);
  EXPECT_EQ(item->Version(), 2);

  Cache<int> plain{WithClock(clock_)};
  const auto other = plain.Set("k", 1, NeverExpire);
  plain.Set("k", 2, NeverExpire);
  EXPECT_EQ(other->Version(), -1);
}

// Hits of a cache without capacity or cost limit and without touching run beside each other under
// the shared lock: every one is counted, and the walks still go by the last use.
TEST_F(CacheTest, SharedHitsAreCountedAndKeepTheRecencyOrder) {
  StrCache cache{WithClock(clock_), WithDisableTouchOnHit()};
  for (const char* k : {"a", "b", "c"}) cache.Set(k, "v", NeverExpire);
  {
    // The threads are joined when this vector goes out of scope, so the counters are read after
    // the last hit.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(cache.Get(i % 2 == 0 ? "b" : "c"));
        EXPECT_FALSE(cache.Get("absent"));
      });
    }
  }
  // Eight threads with 1000 hits and one miss each.
  EXPECT_EQ(cache.Metrics(), (Metrics{.Insertions = 3, .Hits = 8000, .Misses = 8, .Evictions = 0}));
  // Uses on different threads are ordered by the clock, which a hand-moved clock must show.
  clock_->Advance(1ms);
  // On an unmoved clock each further use by a thread raises its stamp by one tick, so the readers'
  // stamps ran at most 999 ticks ahead. That is far less than 1ms, so "a" and "c" now rank above
  // "b".
  cache.Get("a");
  cache.Get("c");
  EXPECT_EQ(LruOrder(cache), (std::vector<std::string>{"c", "a", "b"}));
  cache.Set("b", "w", NeverExpire);
  EXPECT_EQ(LruOrder(cache), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(CacheTest, WalksGoByRecencyAndLetTheVisitorUseTheCache) {
  StrCache cache{WithClock(clock_)};
  for (const char* k : {"a", "b", "c", "d"}) cache.Set(k, "v", NeverExpire);
  cache.Set("old", "v", 1s);
  // From most recently used, the order is now b, old, d, c, a.
  cache.Get("b");
  clock_->Advance(2s);

  std::vector<std::string> backwards;
  cache.RangeBackwards([&](const StrCache::ItemPtr& item) {
    backwards.push_back(item->Key());
    return true;
  });
  EXPECT_EQ(backwards, (std::vector<std::string>{"a", "c", "d", "b"}));  // "old" skipped
  EXPECT_EQ(LruOrder(cache), (std::vector<std::string>{"b", "d", "c", "a"}));

  std::vector<std::string> seen;
  cache.Range([&](const StrCache::ItemPtr& item) {
    seen.push_back(item->Key());
    // The second visit returns false, so the walk stops with "c" and "a" unvisited.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "d"}));

  // Removing the entry visited ends the walk after it.
  seen.clear();
  cache.Range([&](const StrCache::ItemPtr& item) {
    seen.push_back(item->Key());
    // Delete takes the store lock for writing, which works because the walk released its own
    // before the visit. With "d" gone there is no place to go on from, so "c" and "a" are not
    // reached.
    if (item->Key() == "d") cache.Delete("d");
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "d"}));

  // Emptying the cache ends it normally.
  seen.clear();
  cache.Range([&](const StrCache::ItemPtr& item) {
    seen.push_back(item->Key());
    cache.DeleteAll();
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"b"});
  EXPECT_EQ(cache.Len(), 0u);
  cache.Range([](const StrCache::ItemPtr&) -> bool {
    ADD_FAILURE() << "visited an empty cache";
    return true;
  });
}

TEST_F(CacheTest, NewMakesAnEmptyCacheWithTheOptionsInOrder) {
  // The options apply in order and the later one wins, so the default TTL is 7s, not 5s.
  const auto cache = New<int>({WithClock(clock_), WithTTL(5s), WithTTL(7s)});
  const auto item = cache->Set("k", 1, UseCacheTTL);
  EXPECT_EQ(item->TTL(), 7s);
  EXPECT_EQ(cache->Len(), 1u);
}

}  // namespace
}  // namespace vesk::lapsekeep
