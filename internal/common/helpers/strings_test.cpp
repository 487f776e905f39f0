/*
 * Checks the text helpers and StringSet against literal expectations, with tables of cases where
 * many inputs share one check. Several inputs spell out UTF-8 bytes in hex, because the results
 * hinge on how white space beyond ASCII and invalid bytes are treated. Results without a fixed
 * order, the map keys and set members, are compared regardless of order.
 */
#include "internal/common/helpers/strings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/string_set.hpp"

namespace vesk::common::helpers {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

TEST(StringsTest, Normalisers) {
  const Strings in = {" a b ", "", "  ", "\tX\xC2\xA0Y\n"};
  EXPECT_THAT(StringSliceNoSpaces(in), ElementsAre("ab", "X\xC2\xA0Y"));  // only U+0020 inside
  EXPECT_THAT(StringSliceWoEmpty(in), ElementsAre("a b", "X\xC2\xA0Y"));
  // Two steps meet here: trimming removes the tab in front and the ideographic space U+3000 at the
  // end, while the blank after the comma goes with the removal of inner blanks.
  EXPECT_EQ(StringToNoEmptyLower(" \t1.2.3.4, Bob@Example.COM \xE3\x80\x80"),
            "1.2.3.4,bob@example.com");
  EXPECT_THAT(StringSliceToLower({"ÄB", "c"}), ElementsAre("äb", "c"));
  EXPECT_THAT(StringSliceToUpper({"äb", "C"}), ElementsAre("ÄB", "C"));
}

TEST(StringsTest, LineEndingRepair) {
  struct Case {
    std::string in, bytes, text;
  };
  // `bytes` is what BytesCrlfs must give and `text` what StringCrlf must give. They differ only in
  // the row with invalid bytes: 0xFF and the cut-off 0xC3 are copied by the first and each become
  // the three bytes of U+FFFD in the second. Lone carriage returns stay as they are.
  const Case cases[] = {
      {"\n", "\r\n", "\r\n"},
      {"a\r\nb", "a\r\nb", "a\r\nb"},
      {"a\nb\r\n\n", "a\r\nb\r\n\r\n", "a\r\nb\r\n\r\n"},
      {"\r\r\n\r", "\r\r\n\r", "\r\r\n\r"},
      {"\xFF\n\xC3", "\xFF\r\n\xC3", "\xEF\xBF\xBD\r\n\xEF\xBF\xBD"},
      {"é\n", "é\r\n", "é\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BytesCrlfs(c.in), c.bytes) << c.in;
    EXPECT_EQ(StringCrlf(c.in), c.text) << c.in;
  }
}

TEST(StringsTest, ListFunctions) {
  const Strings l = {"a", "B", "a"};
  EXPECT_TRUE(StringSliceContains(l, "B"));
  EXPECT_FALSE(StringSliceContains(l, "b"));
  EXPECT_THAT(StringSliceExtend(l, {"a", "c"}), ElementsAre("a", "B", "a", "a", "c"));
  EXPECT_THAT(StringSliceFilter([](const std::string& s) { return s == "a"; }, l), ElementsAre("a", "a"));
  EXPECT_THAT(StringSliceFuncMap([](const std::string& s) { return s + s; }, l), ElementsAre("aa", "BB", "aa"));
  EXPECT_THAT(StringStringMapKeys({{"k1", "v"}, {"k2", "v"}}), UnorderedElementsAre("k1", "k2"));
  EXPECT_EQ(If(true, std::string("a"), std::string("b")), "a");
  EXPECT_EQ(If(false, 1, 2), 2);
}

TEST(StringsTest, ReplaceAll) {
  struct Case {
    std::string s, old, repl, want;
  };
  // The last rows cover the edges: an empty text, an empty replacement that deletes every match,
  // and an `old` longer than the text.
  const Case cases[] = {
      {"a.b.c", ".", "[.]", "a[.]b[.]c"},
      {"aaa", "aa", "b", "ba"},  // non-overlapping, from the left
      {"x@old.org", "old.org", "new.org", "x@new.org"},
      {"abc", "", "X", "abc"},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
      {"abc", "abcd", "X", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.old, c.repl), c.want) << c.s << " " << c.old;
}

TEST(StringsTest, SplitView) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(SplitView("", ','), Views{""});
  EXPECT_EQ(SplitView("a", ','), Views{"a"});
  // Four separators give five pieces, including the empty ones at both ends and between the
  // adjacent commas.
  EXPECT_EQ(SplitView(",a,,b,", ','), (Views{"", "a", "", "b", ""}));
  EXPECT_EQ(SplitView("M:2,S", ':'), (Views{"M", "2,S"}));
}

TEST(StringsTest, StringSet) {
  StringSet s = NewStringSet();
  s.Add("a");
  s.Add("a");
  s.Extend(Strings{"b", "c"});
  s.Del("zz");
  // Adding twice, deleting "zz" and excluding "d", which are not members, have no effect; only "c"
  // leaves, so two remain.
  s.Exclude(Strings{"c", "d"});
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_THAT(s.Get(), UnorderedElementsAre("a", "b"));
}

}  // namespace
}  // namespace vesk::common::helpers
