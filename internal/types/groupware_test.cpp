/*
 * Checks the JSON form of wanted resources and of script contexts, mostly by round trips.
 */
#include "internal/types/groupware.hpp"

#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"

namespace vesk::types {
namespace {

using common::records::ExpectJsonRoundTrip;

TEST(GroupwareJson, EventResourcesAbsentIdsAsNull) {
  ExpectJsonRoundTrip(
      std::vector<EventResourceData>{{4, std::nullopt, std::nullopt}, {5, 2, 9}},
      R"([{"CategoryId":4,"OfficeId":null,"Id":null},{"CategoryId":5,"OfficeId":2,"Id":9}])");
}

TEST(GroupwareJson, ScriptContextsKeyedByResourceIdInDecimal) {
  Event e;
  // The int64_t map keys must become text, since JSON object keys are strings, so -3 is expected
  // as "-3".
  e.ResourcesScriptsContexts[-3]["n"] = 1;
  e.ResourcesScriptsContexts[12]["list"] = Json::array({"a", nullptr});
  ExpectJsonRoundTrip(e.ResourcesScriptsContexts, R"({"-3":{"n":1},"12":{"list":["a",null]}})");
  // "x1" is not a decimal number, so the parse fails and its error names the key.
  auto bad = ParseJson<std::map<int64_t, std::map<std::string, Json>>>(R"({"x1":{}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal key x1 into integer key");
}

}  // namespace
}  // namespace vesk::types
