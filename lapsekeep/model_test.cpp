// The cache against a plain model of its rules (a list in recency order and a map of values and
// expiry instants) over thousands of random operations on a clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lapsekeep/cache.hpp"
#include "lapsekeep/cache_helpers_test.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::lapsekeep {
namespace {

using testsupport::manualclock::ManualClock;

using namespace std::chrono_literals;
using StrCache = Cache<std::string>;

// One cache setup run against the model. A capacity of 0 means no limit, and a default TTL of 0
// means entries do not expire unless they are given a TTL of their own.
struct Config {
  bool touchOnHit;
  uint64_t capacity;
  Duration defaultTTL;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing parameter instead
// of raw bytes.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{touchOnHit " << c.touchOnHit << ", capacity " << c.capacity << ", default TTL "
      << c.defaultTTL.count() << "ns}";
}

// What the cache must hold, written as plainly as possible.
class Model {
public:
  struct Entry {
    std::string value;
    Duration ttl;
    Instant expiresAt;  // zero: never expires
  };

  // Keeps a reference to the clock, which must outlive the model. The cache runs on the same
  // clock, so both judge expiry at the same instant.
  Model(Config config, const ManualClock& clock) : config_(config), clock_(clock) {}

  // An expired entry counts as a miss but stays stored. A hit moves to the front even when touch
  // is false; the copy returned already carries the re-armed expiry.
  std::optional<Entry> Get(const std::string& key, bool touch) {
    Entry* e = live(key);
    if (e == nullptr) {
      ++metrics.Misses;
      return std::nullopt;
    }
    ++metrics.Hits;
    moveToFront(key);
    if (touch) arm(*e);
    return *e;
  }

  // Looks the key up without an expiry check, so an expired entry still stored is updated in
  // place: nothing is inserted or evicted, and with KeepItemTTL it stays expired.
  Entry Set(const std::string& key, const std::string& value, Duration ttl) {
    if (ttl == UseCacheTTL) ttl = config_.defaultTTL;
    if (auto it = entries_.find(key); it != entries_.end()) {
      moveToFront(key);
      it->second.value = value;
      if (ttl != KeepItemTTL) {
        it->second.ttl = ttl;
        // arm writes nothing for a TTL that is not positive, so without this reset a change from
        // 3s to NeverExpire would leave the old instant behind.
        it->second.expiresAt = Instant{};
        arm(it->second);
      }
      return it->second;
    }
    // Expired entries still stored count towards the capacity, and the one evicted is the least
    // recently used, expired or not.
    if (config_.capacity != 0 && entries_.size() >= config_.capacity)
      evict(lru_.back(), EvictedAtCapacity);
    // A new key has no TTL to keep, so it gets the default.
    if (ttl == KeepItemTTL) ttl = config_.defaultTTL;
    Entry e{value, ttl, Instant{}};
    arm(e);
    entries_.emplace(key, e);
    lru_.push_front(key);
    ++metrics.Insertions;
    return e;
  }

  bool Has(const std::string& key) { return live(key) != nullptr; }

  // Re-arms whatever touchOnHit says, and counts neither a hit nor a miss.
  void Touch(const std::string& key) {
    if (Entry* e = live(key)) {
      moveToFront(key);
      arm(*e);
    }
  }

  // An expired entry still stored is removed too, and counts as a deletion rather than an expiry.
  void Delete(const std::string& key) {
    if (entries_.count(key) != 0) evict(key, EvictedByDelete);
  }

  // Goes through Get, so it counts a hit or a miss, and an expired entry is reported absent and
  // left stored.
  std::optional<Entry> GetAndDelete(const std::string& key) {
    auto got = Get(key, config_.touchOnHit);
    if (got) evict(key, EvictedByDelete);
    return got;
  }

  // When an expired entry is still stored, this counts a miss but no insertion, because Set then
  // updates that entry.
  std::pair<Entry, bool> GetOrSet(const std::string& key, const std::string& value) {
    if (auto got = Get(key, config_.touchOnHit)) return {*got, true};
    return {Set(key, value, config_.defaultTTL), false};
  }

  void DeleteExpired() {
    // Keys are gathered first because evict erases from the map being walked.
    std::vector<std::string> due;
    for (const auto& [key, e] : entries_) {
      if (expired(e)) due.push_back(key);
    }
    for (const auto& key : due) evict(key, EvictedOnExpiry);
  }

  void DeleteAll() {
    while (!lru_.empty()) evict(lru_.front(), EvictedByDelete);
  }

  // Live keys, most recently used first.
  std::vector<std::string> Order() const {
    std::vector<std::string> keys;
    for (const auto& key : lru_) {
      if (!expired(entries_.at(key))) keys.push_back(key);
    }
    return keys;
  }

  Metrics metrics;
  std::map<EvictionReason, uint64_t> evictions;

private:
  // The TTL test comes first because an entry that never expires holds the zero instant, which
  // would otherwise look long past. The comparison is strict: an entry armed for 3s is still live
  // exactly 3s later.
  bool expired(const Entry& e) const { return e.ttl > 0s && e.expiresAt < clock_.Now(); }
  Entry* live(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() || expired(it->second) ? nullptr : &it->second;
  }
  void arm(Entry& e) const {
    if (e.ttl > 0s) e.expiresAt = clock_.Now() + e.ttl;
  }
  void moveToFront(const std::string& key) {
    lru_.remove(key);
    lru_.push_front(key);
  }
  // The key is taken by value because callers pass lru_.front() or lru_.back(), strings inside the
  // very node that is removed here.
  void evict(std::string key, EvictionReason reason) {
    entries_.erase(key);
    lru_.remove(key);
    ++metrics.Evictions;
    ++evictions[reason];
  }

  const Config config_;
  const ManualClock& clock_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> lru_;
};

class ModelTest : public ::testing::TestWithParam<Config> {};

void ExpectSame(const StrCache::ItemPtr& item, const std::optional<Model::Entry>& want) {
  ASSERT_EQ(item != nullptr, want.has_value());
  if (!item) return;
  EXPECT_EQ(item->Value(), want->value);
  EXPECT_EQ(item->TTL(), want->ttl);
  EXPECT_EQ(item->ExpiresAt(), want->expiresAt);
}

TEST_P(ModelTest, RandomOperationsMatchTheModel) {
  const Config config = GetParam();
  auto clock = std::make_shared<ManualClock>();
  // Both branches of the conditional need one type, hence the CommonOption that changes nothing.
  StrCache cache{WithClock(clock), WithTTL(config.defaultTTL), WithCapacity(config.capacity),
                 config.touchOnHit ? CommonOption([](optionsBase&) {}) : WithDisableTouchOnHit()};
  Model model(config, *clock);
  std::map<EvictionReason, uint64_t> told;
  std::mutex toldMu;
  const auto unsubscribe =
      cache.OnEviction([&](const Context&, EvictionReason reason, const StrCache::ItemPtr&) {
        std::lock_guard lock(toldMu);
        ++told[reason];
      });

  // A fixed seed for each configuration makes a failure repeatable; capacity 6 with no default TTL
  // and touching on gives 6 * 31 + 0 + 1 = 187.
  std::mt19937 rng(static_cast<unsigned>(config.capacity * 31 + config.defaultTTL.count() % 97 +
                                         config.touchOnHit));
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const Duration ttls[] = {UseCacheTTL, KeepItemTTL, NeverExpire, 1s, 3s, 8s, 20s};

  for (int op = 0; op < 6000; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    // Twelve keys against a capacity of 6 keep evictions frequent, and a value naming its
    // operation exposes a stale one.
    const std::string key = "k" + std::to_string(pick(12));
    const std::string value = "v" + std::to_string(op);
    switch (pick(12)) {
      case 0:
      case 1: {
        const Duration ttl = ttls[pick(7)];
        const auto item = cache.Set(key, value, ttl);
        ExpectSame(item, model.Set(key, value, ttl));
        break;
      }
      case 2:
      case 3:
        // The two calls may be evaluated in either order; they share only the clock, which does
        // not move between them.
        ExpectSame(cache.Get(key), model.Get(key, config.touchOnHit));
        break;
      case 4:
        ExpectSame(cache.Get(key, {WithDisableTouchOnHit()}), model.Get(key, false));
        break;
      case 5:
        EXPECT_EQ(cache.Has(key), model.Has(key));
        break;
      case 6:
        cache.Touch(key);
        model.Touch(key);
        break;
      case 7:
        cache.Delete(key);
        model.Delete(key);
        break;
      case 8: {
        const auto [item, found] = cache.GetAndDelete(key);
        const auto want = model.GetAndDelete(key);
        EXPECT_EQ(found, want.has_value());
        ExpectSame(item, want);
        break;
      }
      case 9: {
        const auto [item, found] = cache.GetOrSet(key, value);
        const auto [want, wantFound] = model.GetOrSet(key, value);
        EXPECT_EQ(found, wantFound);
        ExpectSame(item, want);
        break;
      }
      case 10:
        clock->Advance(std::chrono::milliseconds(pick(4000)));
        // Sweeping only one time in three leaves expired entries stored for the other operations
        // to meet.
        if (pick(3) == 0) {
          cache.DeleteExpired();
          model.DeleteExpired();
        }
        break;
      default:
        // Reached in 1 of 12 draws and then taken in 1 of 40, so about 12 times in 6000
        // operations; more often would keep the cache nearly empty.
        if (pick(40) == 0) {
          cache.DeleteAll();
          model.DeleteAll();
        } else {
          // Whole seconds let the clock land exactly on an expiry instant, where an entry must
          // still be live.
          clock->Advance(std::chrono::seconds(pick(3)));
        }
        break;
    }
    std::vector<std::string> order;
    cache.Range([&](const StrCache::ItemPtr& item) {
      order.push_back(item->Key());
      return true;
    });
    const std::vector<std::string> want = model.Order();
    // Stops at the first difference, since later operations would only build on it.
    ASSERT_EQ(order, want);
    ASSERT_EQ(cache.Len(), want.size());
    std::vector<std::string> keys = cache.Keys();
    std::vector<std::string> sortedWant = want;
    std::sort(keys.begin(), keys.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    ASSERT_EQ(keys, sortedWant);
    ASSERT_EQ(cache.Metrics(), model.metrics);
  }

  unsubscribe();  // every event reported so far has been handed over
  // Compares the count for each reason, which the single Evictions counter cannot tell apart.
  EXPECT_EQ(told, model.evictions);
}

// All eight combinations of touching, capacity 0 or 6, and default TTL 0 or 5s.
INSTANTIATE_TEST_SUITE_P(
    Configs, ModelTest,
    ::testing::Values(Config{true, 0, 0s}, Config{false, 0, 0s}, Config{true, 0, 5s},
                      Config{false, 0, 5s}, Config{true, 6, 0s}, Config{false, 6, 5s},
                      Config{true, 6, 5s}, Config{false, 6, 0s}),
    [](const ::testing::TestParamInfo<Config>& info) {
      const Config& c = info.param;
      // Test names must be unique and alphanumeric, as in TouchCap6Ttl5.
      return std::string(c.touchOnHit ? "Touch" : "NoTouch") + "Cap" + std::to_string(c.capacity) +
             "Ttl" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.defaultTTL).count());
    });

}  // namespace
}  // namespace vesk::lapsekeep
