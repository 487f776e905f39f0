/*
 * Checks how a task's name stays claimed while its function runs, how destroying the set ends and
 * joins its tasks, and how Guarded turns an exception into a failure. Each Run follows a
 * successful Claim of the same name. Promises hold a task at a known point, so the checks made
 * meanwhile do not depend on thread timing.
 */
#include "internal/common/helpers/jobtasks/jobtasks.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers::jobtasks {
namespace {

TEST(TaskSet, ClaimHoldsANameUntilItsTaskEnds) {
  TaskSet tasks(Context::Background());
  ASSERT_TRUE(tasks.Claim("a"));
  EXPECT_FALSE(tasks.Claim("a"));
  EXPECT_TRUE(tasks.Running("a"));
  tasks.Release("a");
  EXPECT_FALSE(tasks.Running("a"));

  std::promise<void> release;
  std::promise<void> ended;
  ASSERT_TRUE(tasks.Claim("b"));
  ASSERT_TRUE(tasks.Run("b", [&] {
    release.get_future().wait();
    throw std::runtime_error("task blew up");  // ends the claim all the same
  }));
  EXPECT_TRUE(tasks.Running("b"));
  EXPECT_FALSE(tasks.Claim("b"));
  release.set_value();
  ASSERT_TRUE(tasks.Claim("c"));
  ASSERT_TRUE(tasks.Run("c", [&] { ended.set_value(); }));
  ended.get_future().wait();
  // A claim ends only after the task's function has returned, so `ended` being set does not yet
  // mean that "c" is free; the loop polls for at most 1000 times 2 ms.
  for (int i = 0; i < 1000 && (tasks.Running("b") || tasks.Running("c")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(tasks.Running("b"));
  EXPECT_FALSE(tasks.Running("c"));
}

TEST(TaskSet, DestructionEndsTheContextAndWaits) {
  std::atomic<bool> sawEnd = false;
  {
    TaskSet tasks(Context::Background());
    ASSERT_TRUE(tasks.Claim("a"));
    ASSERT_TRUE(tasks.Run("a", [&] {
      tasks.Ctx().Wait();
      // Without a join in the destructor, the check below would run during this pause and still
      // find `sawEnd` false.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sawEnd = true;
    }));
  }
  EXPECT_TRUE(sawEnd);
}

TEST(Guarded, ExceptionBecomesTheFailure) {
  auto r = Guarded<Result<int>>([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(trace::UnTrace(r.error()).Message(), "boom");
  EXPECT_EQ(Guarded<Result<int>>([]() -> Result<int> { return 7; }).value(), 7);
}

}  // namespace
}  // namespace vesk::common::helpers::jobtasks
