#include "internal/common/helpers/unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace vesk::common::helpers::unicode {
namespace {

TEST(UnicodeTest, DecodeRuneReadsInvalidBytesOneAtATime) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'é', 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kReplacementChar, 1},              // truncated
      {"\xC0\xAF", kReplacementChar, 1},          // overlong "/"
      {"\xED\xA0\x80", kReplacementChar, 1},      // UTF-8 of a surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\x80", kReplacementChar, 1},
      {"\xEF\xBF\xBD", kReplacementChar, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(UnicodeTest, AppendRuneReplacesNonCharacters) {
  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(ValidString(out));
  EXPECT_FALSE(ValidString("ok\xFF"));
}

TEST(UnicodeTest, TrimSpaceTakesTheUnicodeSet) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f a b \xC2\xA0\xC2\x85\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83x\xE2\x80\xA9"), "x");  // em space, paragraph separator
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\x80 x \xA0"), "\x80 x \xA0");  // stray bytes are not white space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not White_Space
}

TEST(UnicodeTest, CaseMappingIsSimpleAndPerCharacter) {
  EXPECT_EQ(ToLower("ÀÉ ΣX Отправленные"), "àé σx отправленные");
  EXPECT_EQ(ToLower("ABC Ü"), "abc ü");
  EXPECT_EQ(ToLower("\xC4\xB0"), "i");  // U+0130 lowers to a plain i in the simple mapping
  EXPECT_EQ(ToUpper("straße é"), "STRAßE É");  // no simple upper case for ß
  EXPECT_EQ(ToLower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ToLower("\xE2\x84\xAA"), "k");  // the Kelvin sign lowers into ASCII
  // Every ASCII character, mapped without the Unicode tables, as they map it.
  std::string ascii, lower, upper;
  for (int c = 0; c < 128; ++c) {
    ascii += static_cast<char>(c);
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  EXPECT_EQ(ToLower(ascii), lower);
  EXPECT_EQ(ToUpper(ascii), upper);
}

}  // namespace
}  // namespace vesk::common::helpers::unicode
