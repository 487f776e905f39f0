/*
 * Exercises the process-wide store handle and clock: switching stores in one thread and under a
 * concurrent reader, the queue decision for each kind of store, and replacing the clock.
 */
#include "internal/plugins/settingsdb/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::settingsdb {
namespace {

using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

TEST(ActiveStoreTest, EveryReadTakesTheStoreActiveAtThatMoment) {
  const auto ctx = Context::Background();
  auto source = std::make_shared<Store>();
  auto target = std::make_shared<Store>();
  ASSERT_TRUE(source->SetString(ctx, "k", "from source"));
  ASSERT_TRUE(target->SetString(ctx, "k", "from target"));
  ScopedActive none(nullptr);
  EXPECT_EQ(Settings.Get(), nullptr);
  Settings.Set(source);
  EXPECT_EQ(*Settings.Get()->GetString(ctx, "k"), "from source");
  Settings.Set(target);
  EXPECT_EQ(*Settings.Get()->GetString(ctx, "k"), "from target");
}

// The reader fetches the store anew in each round while the main thread switches it 2000 times;
// each name read must belong to one of the two stores.
TEST(ActiveStoreTest, ReadersOnOtherThreadsSeeWholeSwitches) {
  auto a = std::make_shared<Store>("a");
  auto b = std::make_shared<Store>("b");
  ScopedActive active(a);
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    const auto ctx = Context::Background();
    while (!stop) {
      const auto name = Settings.Get()->GetName(ctx);
      ASSERT_TRUE(*name == "a" || *name == "b");
    }
  });
  for (int i = 0; i < 2000; ++i) Settings.Set(i % 2 ? a : b);
  // Must precede the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

TEST(BgTasksQueueEnabledTest, OnlyAStoreOtherThanSQLiteThatNamesItselfRunsTheQueue) {
  const auto ctx = Context::Background();
  {
    ScopedActive none(nullptr);
    EXPECT_FALSE(BgTasksQueueEnabled(ctx));
  }
  {
    ScopedActive sqlite(std::make_shared<Store>("sqliteSettingsDB"));
    EXPECT_FALSE(BgTasksQueueEnabled(ctx));
  }
  auto pg = std::make_shared<Store>("pgsqlSettingsDB");
  ScopedActive active(pg);
  EXPECT_TRUE(BgTasksQueueEnabled(ctx));
  // The store stays active and only its GetName fails, which must count as no queue.
  pg->SetFault([](std::string_view op, std::string_view) {
    return op == "GetName" ? NewError("gone") : Error();
  });
  EXPECT_FALSE(BgTasksQueueEnabled(ctx));
}

TEST(ClockTest, InjectedClockIsUsedUntilRestored) {
  const auto fixed = common::timeutil::Time::FromUnix(1'000'000'000);
  // The lambda refers to a local variable, so the clock has to be restored before the test
  // returns.
  SetClock([&] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  SetClock(nullptr);
  // 1'000'000'000 lies in September 2001, so the system clock is later.
  EXPECT_GT(Now(), fixed);
}

}  // namespace
}  // namespace vesk::plugins::settingsdb
