/*
 * Checks the quoted form, the length limits and the characters that each of the two identifier
 * functions refuses.
 */
#include "internal/common/sqlident/sqlident.hpp"

#include <gtest/gtest.h>

namespace vesk::common::sqlident {
namespace {

TEST(IdentTest, QuoteAndCheck) {
  EXPECT_EQ(QuoteIdentifier("a\"b c").value(), "\"a\"\"b c\"");
  EXPECT_FALSE(QuoteIdentifier(""));
  // 64 and 63 bytes are the two sides of kMaxIdentifierLength.
  EXPECT_FALSE(QuoteIdentifier(std::string(64, 'a')));
  EXPECT_TRUE(QuoteIdentifier(std::string(63, 'a')));
  // The explicit length keeps the NUL inside the string; without it the name would be just "a" and
  // pass.
  EXPECT_FALSE(QuoteIdentifier(std::string("a\0b", 3)));
  EXPECT_EQ(CheckedIdentifier("0ab_schema_migrations").value(), "\"0ab_schema_migrations\"");
  for (std::string_view bad : {"a b", "a\"b", "a;drop", "ä", "a-b", ""}) {
    auto r = CheckedIdentifier(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_NE(CheckedIdentifier("x y").error().Message().find("invalid identifier \"x y\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::common::sqlident
