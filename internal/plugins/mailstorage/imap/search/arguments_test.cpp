/*
 * Checks both argument readers at their limits: accepted texts by exact value, rejected ones by
 * the message under the trace, which must quote the input unchanged.
 */
#include "internal/plugins/mailstorage/imap/search/arguments.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap::search {
namespace {

TEST(ArgumentsTest, DatesAreUtcDayStarts) {
  EXPECT_EQ(ParseDate("1-Feb-1994").value(), 760060800);
  EXPECT_EQ(ParseDate("01-fEB-1994").value(), 760060800);
  EXPECT_EQ(ParseDate("29-Feb-2000").value(), 951782400);
  EXPECT_EQ(ParseDate("31-Dec-1969").value(), -86400);
  // A date far before 1970 shows that the seconds do not wrap at 32 bits.
  EXPECT_EQ(ParseDate("1-Jan-0001").value(), -62135596800);
  // 1900 is no leap year although 2000 is, and "1-Feb--994" has a four-character year that only
  // the sign rule rejects.
  for (const std::string_view bad : {"31-Feb-1994", "29-Feb-1900", "0-Jan-2020", "1-Feb-94",
                                     "1-Feb-19940", "1-Fe-1994", "1-Feb-1994 ", "-Feb-1994",
                                     "1/Feb/1994", "+1-Feb-1994", "1-Feb--994", ""}) {
    const auto got = ParseDate(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(common::trace::UnTrace(got.error()).Message(), "invalid date \"" + std::string(bad) + "\"");
  }
}

TEST(ArgumentsTest, NumbersAreSigned64Bit) {
  EXPECT_EQ(ParseNumber("100").value(), 100);
  EXPECT_EQ(ParseNumber("+7").value(), 7);
  EXPECT_EQ(ParseNumber("-9223372036854775808").value(), INT64_MIN);
  // 9223372036854775808 is one above the largest value, while its negative, accepted above, is
  // exactly the smallest.
  for (const std::string_view bad :
       {"", "+", "-", "10k", " 1", "1 ", "++1", "+-1", "-+1", "9223372036854775808", "0x10"}) {
    const auto got = ParseNumber(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(common::trace::UnTrace(got.error()).Message(), "invalid number \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::search
