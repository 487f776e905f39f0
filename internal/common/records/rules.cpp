// JSON form of the filter rules: "Name", "Disabled", "Condition" ("Op", "Conditions") and
// "Action" ("Actions"), in this order.

#include "internal/common/records/rules.hpp"

namespace vesk::common::records {

void to_json(Json& j, const RuleConditionStruct& v) {
  j = Json::object();
  j["Op"] = v.Op;
  j["Conditions"] = EncodeJson(v.Conditions);
}

void from_json(const Json& j, RuleConditionStruct& v) {
  DecodeJsonObject(j, {Member("Op", v.Op), Member("Conditions", v.Conditions)});
}

void to_json(Json& j, const RuleActionStruct& v) {
  j = Json::object();
  j["Actions"] = EncodeJson(v.Actions);
}

void from_json(const Json& j, RuleActionStruct& v) {
  DecodeJsonObject(j, {Member("Actions", v.Actions)});
}

void to_json(Json& j, const RuleStruct& v) {
  j = Json::object();
  j["Name"] = v.Name;
  j["Disabled"] = v.Disabled;
  j["Condition"] = EncodeJson(v.Condition);
  j["Action"] = EncodeJson(v.Action);
}

void from_json(const Json& j, RuleStruct& v) {
  DecodeJsonObject(j, {
                          Member("Name", v.Name),
                          Member("Disabled", v.Disabled),
                          Member("Condition", v.Condition),
                          Member("Action", v.Action),
                      });
}

}  // namespace vesk::common::records
