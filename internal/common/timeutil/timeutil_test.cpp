#include "internal/common/timeutil/timeutil.hpp"

#include <gtest/gtest.h>

namespace vesk::common::timeutil {
namespace {

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::ParseRFC3339("0001-01-01T00:00:00Z").value(), zero);
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, FormatsAndParsesBothWays) {
  const struct {
    int64_t sec, nanos;
    int32_t offset;
    std::string text;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1781656933, 500000000, 3600, "2026-06-17T01:42:13.5+01:00"},
      {1781656933, 123456789, -5 * 3600 - 1800, "2026-06-16T19:12:13.123456789-05:30"},
      {-1, 1, 0, "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUnix(c.sec, c.nanos, c.offset);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.text);
    const auto parsed = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, t);
    EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
    EXPECT_EQ(parsed->FormatRFC3339Nano(), c.text);
  }
}

TEST(TimeTest, RejectsMalformedText) {
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01 00:00:00Z",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx",
                          "2026-01-01T24:00:00Z", "2026-01-01T00:00:00+1:00"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, NowRoundTripsThroughText) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(Time::ParseRFC3339(now.FormatRFC3339Nano()).value(), now);
}

}  // namespace
}  // namespace vesk::common::timeutil
