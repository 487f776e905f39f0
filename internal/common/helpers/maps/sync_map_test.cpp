/*
 * Exercises SyncMap first from one task, then from several. The single-task tests pin what absent
 * keys, stored empty values, Reset, Update, Copy and a throwing function leave visible in the map.
 * Listings are compared without regard to order, since the walk order is not fixed. The concurrent
 * tests start their tasks in an inner block, whose closing brace joins every jthread before the
 * counters and the map are checked.
 */
#include "internal/common/helpers/maps/sync_map.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers::maps {
namespace {

using ::testing::UnorderedElementsAre;
using MutexMap = SyncMap<std::string, std::shared_ptr<std::mutex>>;

TEST(SyncMapTest, AbsentAndEmptyValues) {
  auto m = NewSyncMap<std::string, std::shared_ptr<std::mutex>>();
  EXPECT_EQ(m->Get("x"), nullptr);
  EXPECT_EQ(m->GetExist("x"), std::make_pair(std::shared_ptr<std::mutex>(), false));

  const auto fallback = std::make_shared<std::mutex>();
  m->Set("null", nullptr);
  EXPECT_EQ(m->GetDefault("null", fallback), nullptr);  // present, so not the default
  EXPECT_EQ(m->GetDefault("absent", fallback), fallback);
  EXPECT_TRUE(m->GetExist("null").second);

  auto handlers = NewSyncMap<std::string, std::function<int()>>();
  // An absent key yields an empty std::function, so a caller has to test it first: calling it
  // would throw std::bad_function_call.
  EXPECT_FALSE(static_cast<bool>(handlers->Get("task|module")));
}

TEST(SyncMapTest, PopDeleteAndListing) {
  SyncMap<std::string, int> m;
  // The second Set on "a" overwrites the first, which leaves two entries, a=3 and b=2.
  m.Set("a", 1).Set("b", 2).Set("a", 3);
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_THAT(m.Keys(), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(m.Values(), UnorderedElementsAre(3, 2));
  EXPECT_THAT(m.Items(), UnorderedElementsAre(MapItem<std::string, int>{"a", 3},
                                              MapItem<std::string, int>{"b", 2}));

  // The 0 is just int's empty value; only the false tells an absent key from a stored 0.
  EXPECT_EQ(m.Pop("zz"), std::make_pair(0, false));
  m.Delete("zz");
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.Pop("a"), std::make_pair(3, true));
  EXPECT_FALSE(m.Exist("a"));
  EXPECT_THAT(m.Keys(), UnorderedElementsAre("b"));
}

TEST(SyncMapTest, ResetLeavesEarlierHandOutsAlone) {
  SyncMap<std::string, int> m;
  m.Set("a", 1);
  const auto keys = m.Keys();
  // This pointer shares ownership of the table, which is why the entries outlive the swap in
  // Reset.
  const auto table = m.GetMap();
  m.Reset();
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_TRUE(m.Values().empty());
  EXPECT_TRUE(m.Items().empty());
  EXPECT_THAT(keys, UnorderedElementsAre("a"));
  EXPECT_EQ(table->at("a"), 1);
  m.Set("b", 2);
  EXPECT_FALSE(table->contains("b"));  // the old table is no longer the map's
}

TEST(SyncMapTest, UpdateReplacesAndKeeps) {
  SyncMap<std::string, int> m;
  m.Set("a", 1).Set("b", 2);
  // Update merges: an empty argument removes nothing, and below "b" keeps its 2 because the new
  // entries don't name it.
  m.Update(std::unordered_map<std::string, int>{});
  EXPECT_EQ(m.Len(), 2u);
  m.Update(std::unordered_map<std::string, int>{{"a", 10}, {"c", 30}});
  EXPECT_THAT(m.Items(), UnorderedElementsAre(MapItem<std::string, int>{"a", 10},
                                              MapItem<std::string, int>{"b", 2},
                                              MapItem<std::string, int>{"c", 30}));
}

TEST(SyncMapTest, CopySharesPointedObjectsButNotTheTable) {
  MutexMap src;
  const auto mu = std::make_shared<std::mutex>();
  src.Set("a", mu);
  const auto copy = src.Copy();
  EXPECT_EQ(copy->Get("a"), mu);
  // One insertion and one removal on the copy show that neither kind of change reaches the source.
  copy->Set("b", std::make_shared<std::mutex>()).Delete("a");
  EXPECT_EQ(src.Get("a"), mu);
  EXPECT_FALSE(src.Exist("b"));
}

TEST(SyncMapTest, GetOrSetFuncRunsOncePerKeyAcrossTasks) {
  MutexMap m;
  std::atomic<int> calls = 0;
  constexpr int kTasks = 16;
  std::vector<std::shared_ptr<std::mutex>> got(kTasks);
  // Holds the tasks until all 16 have arrived, so that their calls compete for the still absent
  // key.
  std::latch start(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // The index is captured by value because the loop changes it while tasks run; each task
      // writes its own element of `got`, so the vector needs no lock.
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = m.GetOrSetFunc("label", [&] {
          ++calls;
          return std::make_shared<std::mutex>();
        });
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(SyncMapTest, GetOrSetFuncStoresNothingWhenTheFunctionThrows) {
  SyncMap<std::string, int> m;
  EXPECT_THROW(m.GetOrSetFunc("k", []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(m.Exist("k"));
  EXPECT_EQ(m.GetOrSetFunc("k", [] { return 7; }), 7);  // the lock was released
  // The stored 7 wins, and the second function is not called.
  EXPECT_EQ(m.GetOrSetFunc("k", [] { return 8; }), 7);
}

TEST(SyncMapTest, ConcurrentPopHasOneWinnerAndMixedUseIsSafe) {
  SyncMap<std::string, int> m;
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) m.Set(std::to_string(i), i);
  std::atomic<int> won = 0;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      // Four tasks try the same 200 keys, 800 pops in all, so `won` reaches 200 only if no entry
      // is handed out twice or lost.
      tasks.emplace_back([&] {
        for (int i = 0; i < kKeys; ++i) {
          if (m.Pop(std::to_string(i)).second) ++won;
        }
      });
    }
    // Readers and other writers at the same time.
    tasks.emplace_back([&] {
      for (int i = 0; i < kKeys; ++i) {
        (void)m.Keys();
        (void)m.Items();
        (void)m.Len();
      }
    });
    // These names never match a popped key such as "17", so all 200 remain at the end.
    tasks.emplace_back([&] {
      for (int i = 0; i < kKeys; ++i) m.Set("extra" + std::to_string(i), i);
    });
  }
  EXPECT_EQ(won.load(), kKeys);
  EXPECT_EQ(m.Len(), static_cast<size_t>(kKeys));  // the extra keys only
}

}  // namespace
}  // namespace vesk::common::helpers::maps
