/*
 * Checks cleaning and validation on one shared table of inputs and cleaned results, and decoding
 * by a round trip.
 */
#include "internal/common/util/utf8_text.hpp"

#include <gtest/gtest.h>

namespace vesk::common::util {
namespace {

// Taking the array with its size keeps NULs inside the literal; N - 1 drops the terminating one.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

const std::pair<std::string, std::string> kCleanCases[] = {
    {Bytes("a\0b"), "ab"},
    {"gr\xc3\xbc\xc3\x9f", "grüß"},
    {"a\xe2\x82z", "az"},          // truncated sequence
    {"a\x80\xbfz", "az"},          // lone continuation bytes
    {"a\xc0\xafz", "az"},          // overlong form of "/"
    {"a\xed\xa0\x80z", "az"},      // a surrogate
    {"a\xf4\x90\x80\x80z", "az"},  // above U+10FFFF
    {"\xf0\x9f\x98\x80\xff", "\xf0\x9f\x98\x80"},
    {"", ""},
    {Bytes("\0\0"), ""},
    {Bytes("\xff" "ab\xff\xfe\0" "c\0"), "abc"},  // dropped bytes first, together and last
    {"plain ASCII", "plain ASCII"},
};

TEST(CleanUtf8, DropsNulAndEveryInvalidSequence) {
  for (const auto& [in, want] : kCleanCases) EXPECT_EQ(CleanUtf8(in), want) << testing::PrintToString(in);
}

TEST(IsValidUtf8, JudgesAsDecodeUtf8) {
  for (const auto& [in, cleaned] : kCleanCases) {
    // Compared with the decoder and not with the cleaned text, because a NUL is valid UTF-8 and
    // yet is cleaned away.
    EXPECT_EQ(IsValidUtf8(in), DecodeUtf8(in).has_value()) << testing::PrintToString(in);
    EXPECT_TRUE(IsValidUtf8(cleaned)) << testing::PrintToString(cleaned);
  }
}

TEST(DecodeUtf8, CodePointsOrNone) {
  EXPECT_EQ(DecodeUtf8("aü€😀").value(), U"aü€😀");
  EXPECT_FALSE(DecodeUtf8("a\xff"));
  std::string out;
  // The loop runs over the literal's terminating NUL as well, which is why the expected bytes end
  // in an explicit \0.
  for (char32_t c : U"aü€😀") AppendUtf8(out, c);
  EXPECT_EQ(out, Bytes("aü€😀\0"));
}

}  // namespace
}  // namespace vesk::common::util
