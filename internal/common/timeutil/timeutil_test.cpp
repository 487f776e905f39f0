/*
 * Checks points in time, calendar-day steps and spans mainly through the text they are written as.
 * Text is the stricter measure here: two Time values are equal when their seconds and nanoseconds
 * agree, so a wrong offset shows only in the string or in OffsetSeconds. The day steps depend on
 * the local zone, so their test sets a zone first, while the other expected values hold in
 * whatever zone the tests run.
 */
#include "internal/common/timeutil/timeutil.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "internal/testsupport/localzone/localzone.hpp"

namespace vesk::common::timeutil {
namespace {

TEST(TimeTest, ZeroTime) {
  // A default-constructed value starts at kZeroUnixSeconds, not at Unix time 0, so the epoch
  // itself does not count as zero.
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
  // The nanoseconds count forward from the whole second even before the epoch: second -1 with 1
  // nanosecond is 23:59:59.000000001, not a moment before 23:59:59. The offset of -19800 seconds
  // moves 00:42:13 UTC back to 19:12:13 on the day before.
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
  // Equality includes the nanoseconds, so this fails if writing or reading drops a digit of the
  // fraction.
  EXPECT_EQ(Time::ParseRFC3339(now.FormatRFC3339Nano()).value(), now);
}


using testsupport::localzone::ScopedZone;

TEST(AddLocalDaysTest, KeepsTheLocalTimeOfDayAcrossDaylightSavingChanges) {
  ScopedZone zone("Europe/Berlin");
  const struct {
    const char* from;
    const char* want;
  } cases[] = {
      {"2026-01-10T12:00:00.25+01:00", "2026-01-17T12:00:00.25+01:00"},  // no change between
      {"2026-03-25T12:00:00+01:00", "2026-04-01T12:00:00+02:00"},        // a 167-hour week
      {"2026-10-22T12:00:00+02:00", "2026-10-29T12:00:00+01:00"},        // a 169-hour week
      {"2026-03-22T02:30:00+01:00", "2026-03-29T03:30:00+02:00"},        // 02:30 is skipped that day
      {"2026-10-18T02:30:00+02:00", "2026-10-25T02:30:00+01:00"},        // 02:30 comes twice: the later
      {"2026-12-28T23:59:59+01:00", "2027-01-04T23:59:59+01:00"},        // into the next year
  };
  // Seven days are not a fixed 168 hours. For the skipped 02:30 on 29 March, the old offset +01:00
  // gives 01:30 UTC, which the new offset writes as 03:30+02:00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const Time got = AddLocalDays(Time::ParseRFC3339(c.from).value(), 7);
    EXPECT_EQ(got.FormatRFC3339Nano(), c.want);
  }
}

TEST(FormatDurationTest, WritesSpansAsTheReportsShowThem) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds,
      std::chrono::milliseconds, std::chrono::microseconds, std::chrono::nanoseconds;
  const struct {
    const char* want;
    nanoseconds d;
  } cases[] = {
      // Go 1.19's time_test.go durationTests; each positive row is also checked negated.
      {"0s", nanoseconds(0)},
      {"1ns", nanoseconds(1)},
      {"1.1\u00b5s", nanoseconds(1100)},
      {"2.2ms", microseconds(2200)},
      {"3.3s", milliseconds(3300)},
      {"4m5s", minutes(4) + seconds(5)},
      {"4m5.001s", minutes(4) + milliseconds(5001)},
      {"5h6m7.001s", hours(5) + minutes(6) + milliseconds(7001)},
      {"8m0.000000001s", minutes(8) + nanoseconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      // The forms an export's report shows.
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"4m0s", minutes(4)},
      {"1h0m0s", hours(1)},
      {"59.999999999s", seconds(60) - nanoseconds(1)},
      {"1s", seconds(1)},
      {"999.999999ms", seconds(1) - nanoseconds(1)},
      {"250ms", milliseconds(250)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"999ns", nanoseconds(999)},
      {"1ms", microseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Zero has no negative form, and INT64_MIN has no positive counterpart in 64 bits, so negating
    // it would overflow. Negative rows are therefore compared only as they stand; INT64_MAX can be
    // negated.
    if (c.d.count() > 0) {
      EXPECT_EQ(FormatDuration(-c.d), std::string("-") + c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::common::timeutil
