// JSON form of the filter rules: "Name", "Disabled", "Condition" ("Op", "Conditions") and
// "Action" ("Actions"), in this order.

#include "internal/common/records/rules.hpp"

#include <charconv>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::records {

// Json keeps insertion order, so the order of these assignments is the order in the stored text.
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
  // An absent condition becomes null, while one that is present but empty becomes an object with
  // an empty "Op" and null "Conditions".
  j["Condition"] = EncodeJson(v.Condition);
  j["Action"] = EncodeJson(v.Action);
}

void from_json(const Json& j, RuleStruct& v) {
  // A null "Condition" or "Action" resets the field, but a missing key leaves whatever v already
  // held.
  DecodeJsonObject(j, {
                          Member("Name", v.Name),
                          Member("Disabled", v.Disabled),
                          Member("Condition", v.Condition),
                          Member("Action", v.Action),
                      });
}

// Splits off the unit, checks the digits, then converts and multiplies: "10k" gives 10 * 1024 =
// 10240. Malformed text and a size out of range give different errors.
Result<int64_t> ParseRuleSizeStr(std::string_view text) {
  namespace trace = common::trace;
  auto invalid = [&] { return Fail(trace::Errorf("invalid rule size {}", common::format::Quote(text))); };
  // Must come before text.back(), which is undefined on an empty view.
  if (text.empty()) return invalid();
  int64_t unit = 1;
  std::string_view number = text;
  switch (text.back()) {
    case 'k': case 'K': unit = 1024; number.remove_suffix(1); break;
    case 'm': case 'M': unit = 1048576; number.remove_suffix(1); break;
    default: break;
  }
  // An optional sign, then one or more decimal digits and nothing else.
  std::string_view digits = number;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A lone "k" or "-" ends here with no digits left; this also makes number[0] below valid.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid();
  }
  // std::from_chars accepts a leading minus but not a plus.
  if (number[0] == '+') number.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  int64_t size = 0;
  // With the digits already checked, only range can fail. "8796093022208m" is 2^43 * 2^20 = 2^63,
  // one too many, while the same size with a minus still fits.
  if (ec != std::errc() || end != number.data() + number.size() ||
      __builtin_mul_overflow(value, unit, &size)) {
    return Fail(trace::Errorf("rule size {} out of range", common::format::Quote(text)));
  }
  return size;
}

}  // namespace vesk::common::records
