#include "internal/common/helpers/sets/set.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers::sets {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(SetTest, MembershipAndChaining) {
  auto s = NewSet<std::string>();
  const std::vector<std::string> more = {"c@x", "b@x", "c@x"};
  const std::vector<std::string> drop = {"a@x", "nobody"};
  s.Add("a@x").Add("a@x").Extend(more).Del("absent");
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_THAT(s.Get(), UnorderedElementsAre("a@x", "b@x", "c@x"));
  s.Exclude(drop);
  EXPECT_FALSE(s.Contains("a@x"));
  EXPECT_TRUE(s.Contains("b@x"));
  EXPECT_THAT(s.Get(std::less<std::string>()), ElementsAre("b@x", "c@x"));
}

TEST(SetTest, GetSortsByTheGivenOrder) {
  Set<std::string> s;
  const std::vector<std::string> in = {"b", "B", "a", "ä", "A"};
  s.Extend(in);
  EXPECT_THAT(s.Get(std::less<std::string>()), ElementsAre("A", "B", "a", "b", "ä"));  // bytes
  EXPECT_THAT(s.Get(std::greater<std::string>()), ElementsAre("ä", "b", "a", "B", "A"));
  Set<std::string> empty;
  EXPECT_TRUE(empty.Get().empty());
  EXPECT_TRUE(empty.Get(std::less<std::string>()).empty());
}

}  // namespace
}  // namespace vesk::common::helpers::sets
