#include "internal/common/helpers/re_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

using ::testing::ElementsAre;

TEST(ReGroupsTest, LeftmostMatchByGroupName) {
  const re2::RE2 re(R"((?P<user>[a-z]+)@(?P<domain>[a-z.]+))");
  EXPECT_FALSE(ReGroupsToMap(re, "no address here").has_value());
  const auto m = ReGroupsToMap(re, "to: bob@example.org, amy@x.net");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (GroupMap{{"user", "bob"}, {"domain", "example.org"}}));

  // Unnamed groups share the empty name, the last one winning; a group that took no part is "".
  const re2::RE2 mixed(R"((a)(?P<opt>x)?(b)(c)?)");
  EXPECT_EQ(ReGroupsToMap(mixed, "zab").value(), (GroupMap{{"", ""}, {"opt", ""}}));
  EXPECT_EQ(ReGroupsToMap(mixed, "zabc").value(), (GroupMap{{"", "c"}, {"opt", ""}}));
}

TEST(ReGroupsTest, AllNonOverlappingMatches) {
  const re2::RE2 re(R"((?P<k>\w+)=(?P<v>\w*))");
  EXPECT_THAT(ReGroupsToMapMultiple(re, "a=1; b=; c=33"),
              ElementsAre(GroupMap{{"k", "a"}, {"v", "1"}}, GroupMap{{"k", "b"}, {"v", ""}},
                          GroupMap{{"k", "c"}, {"v", "33"}}));
  EXPECT_TRUE(ReGroupsToMapMultiple(re, "nothing").empty());

  // Empty matches: none right after a match, and the search moves on by whole characters.
  const re2::RE2 stars("(?P<x>a*)");
  EXPECT_THAT(ReGroupsToMapMultiple(stars, "baaac"),
              ElementsAre(GroupMap{{"x", ""}}, GroupMap{{"x", "aaa"}}, GroupMap{{"x", ""}}));
  const re2::RE2 empty("(?P<x>)");
  EXPECT_EQ(ReGroupsToMapMultiple(empty, "é").size(), 2u);  // before and after, not inside
}

}  // namespace
}  // namespace vesk::common::helpers
