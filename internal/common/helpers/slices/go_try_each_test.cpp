#include "internal/common/helpers/slices/go_try_each.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers::slices {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Errors until the queue ends.
std::vector<std::string> Drain(ErrorQueue& q) {
  std::vector<std::string> out;
  while (Error err = q.Receive()) out.push_back(err.Message());
  return out;
}

// Counts tasks that run at the same time.
struct Gauge {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;

  void Enter() {
    std::lock_guard lock(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu);
    --running;
  }
  // Waits until `n` tasks run at once; false after a timeout.
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running >= n; });
  }
};

TEST(GoTryEachTest, EmptyListClosesAtOnce) {
  auto q = GoTryEach(std::vector<std::string>{}, 10, [](size_t, const std::string&) { return Error(); });
  EXPECT_FALSE(q.Receive());
  EXPECT_FALSE(q.Receive());
}

TEST(GoTryEachTest, EveryElementRunsAndEveryErrorArrives) {
  std::vector<std::string> prefixes;
  for (int i = 0; i < 40; ++i) prefixes.push_back("mb" + std::to_string(i));
  std::atomic<int> calls = 0;
  auto q = GoTryEach(prefixes, 10, [&](size_t i, const std::string& p) -> Status {
    ++calls;
    if (i == 3 || i == 31) return Fail(NewError("failed " + p));
    return {};
  });
  EXPECT_THAT(Drain(q), UnorderedElementsAre("failed mb3", "failed mb31"));
  EXPECT_EQ(calls.load(), 40);  // no element skipped because another failed
}

TEST(GoTryEachTest, LimitBoundsTheTasksRunningAtOnce) {
  Gauge g;
  auto q = GoTryEach(std::vector<int>(30), 3, [&](size_t i, int) {
    g.Enter();
    if (i < 3) g.AwaitRunning(3);  // the first three meet, so the peak is reached for sure
    std::this_thread::sleep_for(1ms);
    g.Leave();
    return Error();
  });
  EXPECT_TRUE(Drain(q).empty());
  EXPECT_EQ(g.peak, 3);
}

TEST(GoTryEachTest, NoLimitStartsEveryTaskAtOnce) {
  for (const int64_t limit : {0, -1}) {
    constexpr int kN = 12;
    Gauge g;
    // Each task waits until all are running: that only ends when every task started at once.
    auto q = GoTryEach(std::vector<int>(kN), limit, [&](size_t, int) -> Error {
      g.Enter();
      const bool all = g.AwaitRunning(kN);
      return all ? Error() : NewError("not all tasks started");
    });
    EXPECT_TRUE(Drain(q).empty()) << "limit " << limit;
  }
}

TEST(GoTryEachTest, AnExceptionBecomesTheElementsError) {
  auto q = GoTryEach(std::vector<int>{1, 2}, 2, [](size_t, int v) -> Error {
    if (v == 2) throw std::runtime_error("bad element");
    return Error();
  });
  const auto errs = Drain(q);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], ::testing::HasSubstr("bad element"));
}

// A caller as the storages write one: its element function uses the caller's own locals by
// reference, and it returns on the first error while slow tasks still run.
std::atomic<int> finishedAfterReturn = 0;

Status DeleteAll(std::atomic<bool>& returned) {
  std::vector<std::string> prefixes = {"fails", "slow1", "slow2", "slow3", "slow4"};
  std::mutex mu;  // the caller's own guard of its results
  std::vector<std::string> done;
  auto q = GoTryEach(std::move(prefixes), 10, [&](size_t, const std::string& p) -> Status {
    if (p == "fails") return Fail(NewError("cannot delete in " + p));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    done.push_back(p);
    if (returned.load()) ++finishedAfterReturn;
    return {};
  });
  if (Error err = q.Receive()) {
    returned = true;
    return Fail(err);
  }
  return {};
}

TEST(GoTryEachTest, EarlyReturnOnTheFirstErrorLeavesNoTaskBehind) {
  std::atomic<bool> returned = false;
  const Status st = DeleteAll(returned);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot delete in fails");
  // The slow tasks finished while the caller's locals still existed: leaving DeleteAll waited
  // for them. (Run under ThreadSanitizer/AddressSanitizer this also shows no freed memory used.)
  EXPECT_EQ(finishedAfterReturn.load(), 4);
}

TEST(GoTryEachTest, TasksOwnTheListAndTheFunction) {
  ErrorQueue q;
  {
    std::vector<std::string> list = {"a", "b", "c"};
    auto shared = std::make_shared<std::string>("-suffix");
    q = GoTryEach(list, 1, [shared](size_t, const std::string& s) -> Error {
      std::this_thread::sleep_for(5ms);
      return NewError(s + *shared);
    });
    list.clear();  // the caller's list may change: the tasks read their own copy
  }
  EXPECT_THAT(Drain(q), UnorderedElementsAre("a-suffix", "b-suffix", "c-suffix"));
}

}  // namespace
}  // namespace vesk::common::helpers::slices
