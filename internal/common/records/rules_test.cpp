/*
 * Pins two contracts of the rule records: the JSON text that rule structs are written as and read
 * from, and the byte counts that ParseRuleSizeStr gives for size texts. The JSON tests pair whole
 * structs with their full text, then read a looser text back into the same structs. The size tests
 * run two tables through a loop each, accepted texts with their value and refused texts with their
 * message, and both tables hold values right at the int64_t limits.
 */
#include "internal/common/records/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"

namespace vesk::common::records {
namespace {

using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

TEST(RulesJson, RoundTrip) {
  RuleStruct r{
      "spam", true,
      RuleConditionStruct{"or", Rows{{"subject", "contains", "[SPAM]"}, {"size", ">", "10"}}},
      RuleActionStruct{Rows{{"move", "Junk"}}}};
  ExpectJsonRoundTrip(r, R"({"Name":"spam","Disabled":true,"Condition":{"Op":"or","Conditions":)"
                         R"([["subject","contains","[SPAM]"],["size",">","10"]]},)"
                         R"("Action":{"Actions":[["move","Junk"]]}})");
  // An unset Condition or Action is expected as an explicit null, not as a missing key.
  ExpectJsonRoundTrip(RuleStruct{"empty", false, std::nullopt, std::nullopt},
                      R"({"Name":"empty","Disabled":false,"Condition":null,"Action":null})");
  // An unset list and an empty one are different values: nullopt pairs with null and Rows{} with
  // [], so neither may be folded into the other.
  ExpectJsonRoundTrip(
      RuleStruct{"lists", false, RuleConditionStruct{"and", std::nullopt},
                 RuleActionStruct{Rows{}}},
      R"({"Name":"lists","Disabled":false,"Condition":{"Op":"and","Conditions":null},)"
      R"("Action":{"Actions":[]}})");
}

TEST(RulesJson, RuleFilesAreReadWithKeysOfAnyCase) {
  // "Extra" matches no field and must be skipped without failing the parse.
  auto r = ParseJson<std::vector<RuleStruct>>(
      R"([{"name":"a","DISABLED":true,"condition":{"op":"and","conditions":[["from","=","x"]]},)"
      R"("action":{"actions":[["delete"]]},"Extra":1}])");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (RuleStruct{"a", true, RuleConditionStruct{"and", Rows{{"from", "=", "x"}}},
                                 RuleActionStruct{Rows{{"delete"}}}}));
  // A rule file holding the literal null reads as no rules.
  auto none = ParseJson<std::vector<RuleStruct>>("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ParseRuleSizeStrTest, Sizes) {
  struct Case {
    std::string text;
    int64_t size;
  };
  // A suffix multiplies by 1024 or 1048576, so "10k" gives 10 * 1024 = 10240. The last entry is
  // the largest count of "m" that fits, since 8796093022208 * 1048576 is already 2^63.
  const Case good[] = {
      {"10k", 10240},
      {"10K", 10240},
      {"2m", 2097152},
      {"2M", 2097152},
      {"512", 512},
      {"-1k", -1024},
      {"+5k", 5120},
      {"0", 0},
      {"0m", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9007199254740992k", INT64_MIN},  // -2^53 KiB is exactly the most negative size
      {"8796093022207m", 8796093022207 * 1048576},
  };
  for (const auto& c : good) {
    auto got = ParseRuleSizeStr(c.text);
    // The assertion ends the test before *got could be read without a value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.size) << c.text;
  }
}

TEST(ParseRuleSizeStrTest, BadTextsFail) {
  struct Case {
    std::string text, message;
  };
  // Texts that do not have the form of a size are "invalid"; well-formed ones whose byte count
  // leaves int64_t are "out of range". The range rule covers the product too: 9007199254740992
  // fits by itself, but not times 1024.
  const Case bad[] = {
      {"1g", "invalid rule size \"1g\""},
      {"k", "invalid rule size \"k\""},
      {"10 k", "invalid rule size \"10 k\""},
      {" 10", "invalid rule size \" 10\""},
      {"1.5m", "invalid rule size \"1.5m\""},
      {"", "invalid rule size \"\""},
      {"-", "invalid rule size \"-\""},
      {"+", "invalid rule size \"+\""},
      {"+-5", "invalid rule size \"+-5\""},
      {"--5", "invalid rule size \"--5\""},
      {"0x10", "invalid rule size \"0x10\""},
      {"1_000", "invalid rule size \"1_000\""},
      {"5kk", "invalid rule size \"5kk\""},
      {"9223372036854775808", "rule size \"9223372036854775808\" out of range"},
      {"9007199254740992k", "rule size \"9007199254740992k\" out of range"},  // 2^63: no wrap
      {"8796093022208m", "rule size \"8796093022208m\" out of range"},
      {"-9007199254740993k", "rule size \"-9007199254740993k\" out of range"},
  };
  for (const auto& c : bad) {
    auto got = ParseRuleSizeStr(c.text);
    // *got is evaluated only when the assertion fails, which is when there is a value to print.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    // The trace marker is part of the match, so the expected message must stand right before the
    // trace, with no further words between them.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.message + " \n\nTRACE: \n")) << c.text;
  }
}

}  // namespace
}  // namespace vesk::common::records
