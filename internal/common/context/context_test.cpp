/*
 * Checks how contexts end, which reason they keep, and how deadlines, values and callbacks pass
 * between parent and child. The tests use real time, with a short timeout and wide bounds where a
 * wait must be woken.
 */
#include "internal/common/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelEndsTheChildAndItsDescendantsButNotTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The value context has no cancel function of its own and ends only through its parent.
  const Context grandChild = WithValue(child, "k", 1);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandChild.Done());
  EXPECT_TRUE(Is(grandChild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelParent();  // twice is harmless
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancelChild();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  const auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The wait allowed ten seconds, so returning within five shows that the 30 ms deadline woke it.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // the first reason stays
}

TEST(ContextTest, ChildInheritsTheNearerDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = WithTimeout(parent, 2h);
  // The child asked for two hours, but its parent ends after one, so both report the same time
  // point.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancelChild();
  cancelParent();
}

TEST(ContextTest, ValuesAreFoundNearestFirst) {
  const Context a = WithValue(Context::Background(), "key", std::string("outer"));
  const Context b = WithValue(a, "other", true);
  const Context c = WithValue(b, "key", std::string("inner"));
  // Starting from c, its own "key" hides the outer one. Starting from b, the search passes "other"
  // and reaches "outer".
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("key")), "inner");
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("key")), "outer");
  EXPECT_TRUE(std::any_cast<bool>(*c.Value("other")));
  EXPECT_EQ(c.Value("missing"), nullptr);
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired = 0, dropped = 0;
  auto kept = ctx.OnDone([&] { ++fired; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  // The order of the waiter and the cancel does not matter: Wait checks for an ended context
  // before it sleeps.
  std::jthread waiter([&] { ctx.Wait(); });
  cancel();
  cancel();
  waiter.join();
  EXPECT_EQ(fired, 1);
  // The registration went out of scope before the cancel, which removed its callback.
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { ++fired; });  // already ended: runs at once
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace vesk
