#include "internal/plugins/settingsdb/normalize.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::settingsdb {
namespace {

TEST(NormalizeTest, SingleStringsAreOnlyTrimmed) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  Mail Server  ", "Mail Server"},
      {"\t\r\nx\n", "x"},
      {"\u00a0\u2003wide\u3000", "wide"},  // no-break, em and ideographic spaces
      {"   ", ""},
      {"", ""},
      {"a\xff ", "a\xff"},  // an invalid byte is kept, and ends no white space run
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeString(c.in), c.want) << c.in;
}

TEST(NormalizeTest, ListEntriesLoseEverySpaceAndAreLowerCased) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  Ex Ample.COM ", "example.com"},
      {"ÄÖÜ.De", "äöü.de"},             // Unicode letters are lower-cased too
      {"a\tB", "a\tb"},                 // only U+0020 is removed inside an entry
      {" \u00a0 ", ""},
      {"ΣΑΣ", "σασ"},                   // simple case mapping, no final-sigma rule
      {"X\xff", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeListEntry(c.in), c.want) << c.in;
}

TEST(NormalizeTest, ListsDropEmptyEntriesAndKeepOrderAndDuplicates) {
  const std::vector<std::string> in{"  Fo o.Org ", "", "   ", "b.net", "b.net"};
  EXPECT_EQ(NormalizeStringList(in), (std::vector<std::string>{"foo.org", "b.net", "b.net"}));
  EXPECT_TRUE(NormalizeStringList({}).empty());
}

}  // namespace
}  // namespace vesk::plugins::settingsdb
