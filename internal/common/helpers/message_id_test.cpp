/*
 * Checks the time prefix, the 32 random digits and the UUID version of message identifiers.
 */
#include "internal/common/helpers/message_id.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

using timeutil::Time;

TEST(MessageIdTest, SecondsNanosecondsAndRandomHex) {
  struct Case {
    Time t;
    std::string prefix;
  };
  // One nanosecond before the epoch is second -1 plus 999999999 nanoseconds, hence the third
  // prefix.
  const Case cases[] = {
      {Time::FromUnix(0), "0.0-"},
      {Time::FromUnix(-1), "-1.0-"},
      {Time::FromUnix(0, -1), "-1.999999999-"},  // rounded towards minus infinity
      {Time::FromUnix(1700000000, 500000000), "1700000000.500000000-"},
      {Time::FromUnix(1700000000, 7, 3600), "1700000000.7-"},  // the zone does not count
  };
  const re2::RE2 hex32("[0-9a-f]{32}");
  for (const auto& c : cases) {
    const std::string id = MessageIDfromTime(c.t);
    ASSERT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_TRUE(re2::RE2::FullMatch(id.substr(c.prefix.size()), hex32)) << id;
  }
  const Time now = Time::Now();
  // Both calls get the same time, so only the random part can differ.
  EXPECT_NE(MessageIDfromTime(now), MessageIDfromTime(now));
  // A version 4 UUID: the version nibble is 4.
  const std::string id = MessageIDfromTime(now);
  // The first dash is the separator because the current seconds are positive; 13 places on stands
  // the thirteenth digit.
  EXPECT_EQ(id.substr(id.find('-') + 13, 1), "4");
}

}  // namespace
}  // namespace vesk::common::helpers
