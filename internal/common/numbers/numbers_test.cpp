/*
 * Checks ParseInteger through Outcome, which turns a value or a fault into one short text to
 * compare. The first test reads each text of a table as both 64-bit types; the second covers int
 * and bases other than ten.
 */
#include "internal/common/numbers/numbers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common::numbers {
namespace {

// "ok:<value>", "syntax" or "range": one column that reads well in a table.
template <typename T>
std::string Outcome(std::string_view text, Sign sign, int base = 10) {
  const auto v = ParseInteger<T>(text, sign, base);
  if (v) return "ok:" + std::to_string(*v);
  return v.error() == Fault::Range ? "range" : "syntax";
}

TEST(ParseInteger, SignsAndLimits) {
  // The last two fields are the results expected for int64_t and uint64_t. They differ when an
  // allowed minus leads the number, and for values between the two maxima: 9223372036854775808 is
  // a range fault for the first and fits the second.
  struct Case {
    std::string text;
    Sign sign;
    std::string signed64, unsigned64;
  };
  const std::vector<Case> cases = {
      {"0", Sign::None, "ok:0", "ok:0"},
      {"007", Sign::None, "ok:7", "ok:7"},
      {"", Sign::PlusOrMinus, "syntax", "syntax"},
      {"+", Sign::PlusOrMinus, "syntax", "syntax"},
      {"-", Sign::Minus, "syntax", "syntax"},
      {"+5", Sign::None, "syntax", "syntax"},
      {"+5", Sign::Minus, "syntax", "syntax"},
      {"+5", Sign::PlusOrMinus, "ok:5", "ok:5"},
      {"-5", Sign::None, "syntax", "syntax"},
      {"-5", Sign::Minus, "ok:-5", "syntax"},
      {"-0", Sign::PlusOrMinus, "ok:0", "syntax"},
      {"+-5", Sign::PlusOrMinus, "syntax", "syntax"},
      {"--5", Sign::Minus, "syntax", "syntax"},
      {" 5", Sign::PlusOrMinus, "syntax", "syntax"},
      {"5 ", Sign::PlusOrMinus, "syntax", "syntax"},
      {"1e3", Sign::None, "syntax", "syntax"},
      {"0x10", Sign::None, "syntax", "syntax"},
      {"9223372036854775807", Sign::None, "ok:9223372036854775807", "ok:9223372036854775807"},
      {"9223372036854775808", Sign::None, "range", "ok:9223372036854775808"},
      {"-9223372036854775808", Sign::Minus, "ok:-9223372036854775808", "syntax"},
      {"-9223372036854775809", Sign::Minus, "range", "syntax"},
      {"18446744073709551615", Sign::None, "range", "ok:18446744073709551615"},
      {"18446744073709551616", Sign::None, "range", "range"},
      // An overflow is told as such even when a stray character follows the digits.
      {"99999999999999999999x", Sign::None, "range", "range"},
  };
  for (const auto& c : cases) {
    // Names the text in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Outcome<int64_t>(c.text, c.sign), c.signed64);
    EXPECT_EQ(Outcome<uint64_t>(c.text, c.sign), c.unsigned64);
  }
}

TEST(ParseInteger, NarrowTypesAndBases) {
  EXPECT_EQ(Outcome<int>("2147483647", Sign::None), "ok:2147483647");
  EXPECT_EQ(Outcome<int>("2147483648", Sign::None), "range");
  // 2*4096 + 2*256 + 11*16 + 8 = 8888; the lower-case b below must give the same.
  EXPECT_EQ(Outcome<uint64_t>("22B8", Sign::None, 16), "ok:8888");
  EXPECT_EQ(Outcome<uint64_t>("22b8", Sign::None, 16), "ok:8888");
  // 2*4096 + 1*512 + 2*64 + 7*8 + 0 = 8888.
  EXPECT_EQ(Outcome<uint64_t>("21270", Sign::None, 8), "ok:8888");
  // The digit 8 does not exist in base 8, so no number is read at all.
  EXPECT_EQ(Outcome<uint64_t>("89", Sign::None, 8), "syntax");
  // This is -2^63, the lowest int64_t; without the minus the same digits would not fit.
  EXPECT_EQ(Outcome<int64_t>("-8000000000000000", Sign::Minus, 16), "ok:-9223372036854775808");
  EXPECT_EQ(Outcome<uint64_t>("10001010111000", Sign::None, 2), "ok:8888");
  // Reading stops after 10, and the 2 left over makes the whole text a syntax fault.
  EXPECT_EQ(Outcome<uint64_t>("102", Sign::None, 2), "syntax");
}

}  // namespace
}  // namespace vesk::common::numbers
