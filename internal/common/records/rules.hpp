// Filter rules of a mailbox or domain, kept as JSON by both mail storages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/records/json.hpp"

namespace vesk::common::records {

struct RuleConditionStruct {
  std::string Op;                                     // how the conditions combine
  NullableList<std::vector<std::string>> Conditions;  // one list per condition

  friend bool operator==(const RuleConditionStruct&, const RuleConditionStruct&) = default;
};

struct RuleActionStruct {
  NullableList<std::vector<std::string>> Actions;  // one list per action

  friend bool operator==(const RuleActionStruct&, const RuleActionStruct&) = default;
};

// One filter rule; an absent condition or action is written as null.
struct RuleStruct {
  std::string Name;
  bool Disabled = false;
  std::optional<RuleConditionStruct> Condition;
  std::optional<RuleActionStruct> Action;

  friend bool operator==(const RuleStruct&, const RuleStruct&) = default;
};

void to_json(Json& j, const RuleConditionStruct& v);
void from_json(const Json& j, RuleConditionStruct& v);
void to_json(Json& j, const RuleActionStruct& v);
void from_json(const Json& j, RuleActionStruct& v);
void to_json(Json& j, const RuleStruct& v);
void from_json(const Json& j, RuleStruct& v);

// A rule size in bytes: a decimal integer with an optional sign, optionally followed by "k"
// (times 1024) or "m" (times 1048576) in either case. No white space, no fractions, no other
// unit; a text that does not parse, or whose size falls outside 64-bit signed integers, fails.
Result<int64_t> ParseRuleSizeStr(std::string_view text);

}  // namespace vesk::common::records
