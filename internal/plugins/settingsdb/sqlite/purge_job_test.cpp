// The periodic job: its timing, that runs never pile up, and that it stops promptly.
#include "internal/plugins/settingsdb/sqlite/purge_job.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::plugins::settingsdb::sqlite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs fall due at 40, 80, 120, 160 and 200 ms, five within the 230 ms; the bounds of 3 and 6
// leave room for a busy machine.
TEST(PurgeJobTest, FirstRunComesOneIntervalAfterTheStartThenEveryInterval) {
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  const auto start = Clock::now();
  {
    PurgeJob job(Context::Background(), 40ms, [&](const Context&) {
      std::lock_guard lock(mu);
      runs.push_back(Clock::now());
    });
    std::this_thread::sleep_for(230ms);
  }
  std::lock_guard lock(mu);
  ASSERT_GE(runs.size(), 3u);
  EXPECT_LE(runs.size(), 6u);
  EXPECT_GE(runs.front() - start, 40ms);
}

// The first run goes from 10 to 70 ms and the next due time after it is 80, so runs start near 10,
// 80, 150 and 220 ms: about four, where making up missed ones would give more.
TEST(PurgeJobTest, RunsDueDuringALongRunAreSkipped) {
  std::atomic<int> running{0}, most{0}, count{0};
  {
    PurgeJob job(Context::Background(), 10ms, [&](const Context&) {
      const int now = ++running;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(60ms);
      --running;
      ++count;
    });
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(count.load(), 2);
  EXPECT_LE(count.load(), 5) << "missed runs must not be made up one after another";
}

TEST(PurgeJobTest, StopsAtOnceWhenDestroyedOrWhenItsContextEnds) {
  std::atomic<int> count{0};
  auto t0 = Clock::now();
  { PurgeJob job(Context::Background(), 1h, [&](const Context&) { ++count; }); }
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(count.load(), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  PurgeJob job(ctx, 5ms, [&](const Context&) { ++count; });
  std::this_thread::sleep_for(50ms);
  cancel();
  // Lets a run that had already begun at the cancel finish before the count is taken; the job
  // object itself is still alive.
  std::this_thread::sleep_for(20ms);
  const int after = count.load();
  EXPECT_GE(after, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count.load(), after) << "no run after the context ended";
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite
