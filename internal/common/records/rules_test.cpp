#include "internal/common/records/rules.hpp"

#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"

namespace vesk::common::records {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(RulesJson, RoundTrip) {
  RuleStruct r{
      "spam", true,
      RuleConditionStruct{"or", Rows{{"subject", "contains", "[SPAM]"}, {"size", ">", "10"}}},
      RuleActionStruct{Rows{{"move", "Junk"}}}};
  ExpectJsonRoundTrip(r, R"({"Name":"spam","Disabled":true,"Condition":{"Op":"or","Conditions":)"
                         R"([["subject","contains","[SPAM]"],["size",">","10"]]},)"
                         R"("Action":{"Actions":[["move","Junk"]]}})");
  ExpectJsonRoundTrip(RuleStruct{"empty", false, std::nullopt, std::nullopt},
                      R"({"Name":"empty","Disabled":false,"Condition":null,"Action":null})");
  ExpectJsonRoundTrip(
      RuleStruct{"lists", false, RuleConditionStruct{"and", std::nullopt},
                 RuleActionStruct{Rows{}}},
      R"({"Name":"lists","Disabled":false,"Condition":{"Op":"and","Conditions":null},)"
      R"("Action":{"Actions":[]}})");
}

TEST(RulesJson, RuleFilesAreReadWithKeysOfAnyCase) {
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

}  // namespace
}  // namespace vesk::common::records
