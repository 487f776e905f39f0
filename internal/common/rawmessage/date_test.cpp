/*
 * Checks the mail date parser against one table of texts, each with its expected Unix seconds or a
 * mark that it must be refused. Expected values are mostly built from a shared midnight and time
 * of day, so the zone correction stays visible in each row. A single loop runs the table and also
 * pins the error text of refused rows.
 */
#include "internal/common/rawmessage/date.hpp"

#include <gtest/gtest.h>

#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::common::rawmessage {
namespace {

constexpr int64_t k19971121 = 880070400;  // 1997-11-21 00:00:00 UTC
// 35706 seconds after midnight.
constexpr int64_t k095506 = 9 * 3600 + 55 * 60 + 6;

struct DateCase {
  std::string_view text;
  int64_t unix;  // unused when !ok
  // Accepted rows leave this out; refused ones write 0, false.
  bool ok = true;
};

TEST(MailDate, ReadsRfc5322AndObsoleteForms) {
  // The zone term has the opposite sign of the zone in the text: -0600 adds 6 * 3600, +1300
  // subtracts 13 * 3600. The years 49 and 50 sit on both sides of the century split, giving 2049
  // and 1950, the latter negative because it precedes 1970.
  const DateCase cases[] = {
      // Rows of Go 1.19's net/mail TestDateParsing and TestDateParsingCFWS (golang-1.19-src).
      {"Fri, 21 Nov 1997 09:55:06 -0600", k19971121 + k095506 + 6 * 3600},
      {"21 Nov 97 09:55:06 GMT", k19971121 + k095506},
      {"Fri, 21 Nov 1997 09:55:06 -0600 (MDT)", k19971121 + k095506 + 6 * 3600},
      {"Thu, 20 Nov 1997 09:55:06 GMT (GMT)", k19971121 - 86400 + k095506},
      {"Fri, 21 Nov 1997 09:55:06 +1300 (TOT)", k19971121 + k095506 - 13 * 3600},
      {"   ", 0, false},
      {"   Fri, 21 Nov 1997 09:55:06 -0600", k19971121 + k095506 + 6 * 3600},
      {"Fri 21 Nov 1997 09:55:06 -0600", 0, false},
      {"Fri,        21 Nov 1997 09:55:06 -0600", k19971121 + k095506 + 6 * 3600},
      {"Fri, 21 Nov       1997     09:55:06 -0600", k19971121 + k095506 + 6 * 3600},
      {"Fri, 21 Nov 1997 09:55:06           CST", k19971121 + k095506 + 6 * 3600},
      {"Fri, 21 Nov 1997 09:55:06 -0600    \r\n (thisisa(valid)cfws)   \t ", k19971121 + k095506 + 6 * 3600},
      {"Fri, 21 Nov 1997 \r 09:55:06 -0600", 0, false},
      {"Fri, 21 Nov 1997 09:55:06 -0600 (unclosed", 0, false},
      // Our own: names in any case, no seconds, obsolete years, unknown zone names as +0000,
      // days the month lacks, fields out of range, trailing text.
      {"fri, 21 NOV 1997 09:55 +0000", k19971121 + 9 * 3600 + 55 * 60},
      {"1 Jan 49 00:00:00 +0000", 2493072000},
      {"1 Jan 50 00:00:00 +0000", -631152000},
      {"21 Nov 1997 09:55:06 CEST", k19971121 + k095506},
      {"21 Nov 1997 09:55:06 EDT", k19971121 + k095506 + 4 * 3600},
      {"29 Feb 2024 12:00:00 +0100", 1709204400},
      {"29 Feb 2023 12:00:00 +0100", 0, false},
      {"31 Apr 2023 12:00:00 +0100", 0, false},
      {"21 Nov 1997 24:00:00 +0000", 0, false},
      {"21 Nov 1997 09:60:00 +0000", 0, false},
      {"21 Nov 1997 09:55:06 +2400", 0, false},
      {"21 Nov 1997 09:55:06", 0, false},
      {"21 Nov 1997 09:55:06 +0000 extra", 0, false},
      {"21 Foo 1997 09:55:06 +0000", 0, false},
      {"2026-12-17T10:00:00Z", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    auto got = ParseMailDate(c.text);
    if (!c.ok) {
      // An ASSERT leaves the whole test, so rows after the first one wrongly accepted or refused
      // don't run; a wrong value or message only records a failure and the loop goes on.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(testsupport::testmail::Msg(got.error()), "mail: header could not be parsed") << c.text;
      continue;
    }
    // Must precede the dereference below, since a failed result holds no value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.unix) << c.text;
  }
}

}  // namespace
}  // namespace vesk::common::rawmessage
