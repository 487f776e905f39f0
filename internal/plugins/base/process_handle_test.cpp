/*
 * Uses one object type under two tags and checks what Get returns after each Set.
 */
#include "internal/plugins/base/process_handle.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::base {
namespace {

struct TagA;
struct TagB;

TEST(ProcessHandleTest, EachTagHasItsOwnSlotAndSetReleasesTheOldObject) {
  // Set works on these constants because the object lives in a static slot per tag, not in the
  // handle.
  constexpr ProcessHandle<int, TagA> a{};
  constexpr ProcessHandle<int, TagB> b{};
  EXPECT_EQ(a.Get(), nullptr);
  auto first = std::make_shared<int>(1);
  a.Set(first);
  EXPECT_EQ(a.Get(), first);
  EXPECT_EQ(b.Get(), nullptr);
  a.Set(std::make_shared<int>(2));
  EXPECT_EQ(*a.Get(), 2);
  EXPECT_EQ(first.use_count(), 1);  // the handle no longer keeps it
  a.Set(nullptr);
  EXPECT_EQ(a.Get(), nullptr);
}

}  // namespace
}  // namespace vesk::plugins::base
