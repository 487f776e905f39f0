#include "internal/common/helpers/slices/unique_slice.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers::slices {
namespace {

using ::testing::ElementsAre;

TEST(UniqueSliceTest, KeepsFirstSeenOrderAndCounts) {
  auto u = NewUniqSlice<std::string>();
  const std::vector<std::string> more = {"b.org", "a.org", "c.org", "b.org"};
  u.Add("a.org").Add("a.org").Add("a.org").Extend(more);
  EXPECT_THAT(u.Get(), ElementsAre("a.org", "b.org", "c.org"));
  EXPECT_EQ(u.Freq("a.org"), 4);
  EXPECT_EQ(u.Freq("b.org"), 2);
  EXPECT_EQ(u.Freq("none"), 0);
  EXPECT_TRUE(u.Contains("c.org"));

  u.Remove("none").Remove("a.org");
  EXPECT_THAT(u.Get(), ElementsAre("b.org", "c.org"));
  EXPECT_FALSE(u.Contains("a.org"));
  u.Add("a.org");
  EXPECT_THAT(u.Get(), ElementsAre("b.org", "c.org", "a.org"));
  EXPECT_EQ(u.Freq("a.org"), 1);
}

TEST(UniqueSliceTest, SortsByStoredRatingsUntilRenewed) {
  UniqueSlice<std::string> u;
  for (const char* s : {"x", "y", "y", "z", "z", "z"}) u.Add(s);
  u.SortDesc();
  EXPECT_THAT(u.Get(), ElementsAre("z", "y", "x"));
  u.SortAsc();
  EXPECT_THAT(u.Get(), ElementsAre("x", "y", "z"));

  // A rating that prefers rare elements only counts once the ratings are renewed.
  u.SetRateFunc([](int64_t f) { return -2 * f; });
  u.SortDesc();
  EXPECT_THAT(u.Get(), ElementsAre("z", "y", "x"));
  u.RenewRating().SortDesc();
  EXPECT_THAT(u.Get(), ElementsAre("x", "y", "z"));
  // An Add re-rates only its element: x rates -6 like z now, and y's -4 is the highest.
  u.Add("x").Add("x");
  u.SortDesc();
  EXPECT_EQ(u.Get().front(), "y");
}

}  // namespace
}  // namespace vesk::common::helpers::slices
