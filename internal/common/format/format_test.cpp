/*
 * Tables of inputs and exact outputs fix the escaping of Quote and QuoteRune, and a last test
 * covers Format with good and bad run-time formats.
 */
#include "internal/common/format/format.hpp"

#include <gtest/gtest.h>

namespace vesk::common::format {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"host, port", R"("host, port")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xC2\x85", R"("\u0085")"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
      {"\xFF\xC3", R"("\xff\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteRuneTest, MatchesGoRuneQuoting) {
  const struct {
    char32_t in;
    std::string want;
  } cases[] = {
      {U'a', "'a'"},        {U'"', "'\"'"},       {U'\'', R"('\'')"},
      {U'\\', R"('\\')"}, {U'\0', R"('\x00')"},  {U'\t', R"('\t')"},
      {0x7F, R"('\x7f')"},  {0x85, R"('\u0085')"}, {U'\u00e9', "'\xC3\xA9'"},
      {U'\U0001F600', "'\xF0\x9F\x98\x80'"}, {0xD800, "'\xEF\xBF\xBD'"},
  };
  // The input is printed as a number because some of the values are not printable characters.
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
}

TEST(FormatTest, RuntimeFormatNeverThrows) {
  EXPECT_EQ(Format("{} and {}", 1, "two"), "1 and two");
  // The second placeholder has no argument, and only part of the message is checked because the
  // rest is the library's wording.
  EXPECT_NE(Format("{} {}", 1).find("bad format"), std::string::npos);
}

}  // namespace
}  // namespace vesk::common::format
