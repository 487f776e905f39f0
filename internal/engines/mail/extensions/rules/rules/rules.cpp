#include "internal/engines/mail/extensions/rules/rules/rules.hpp"

#include <charconv>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::engines::mail::extensions::rules::rules {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

bool headerTestHolds(headerTest test, std::string_view fieldText, std::string_view substring) {
  const std::string text = unicode::ToLower(fieldText);
  const std::string sub = unicode::ToLower(substring);
  switch (test) {
    case headerTest::contains: return text.find(sub) != std::string::npos;
    case headerTest::endsWith: return text.ends_with(sub);
    case headerTest::equal: return text == sub;
    case headerTest::notContains: return text.find(sub) == std::string::npos;
    case headerTest::notEqual: return text != sub;
    case headerTest::startsWith: return text.starts_with(sub);
  }
  return false;
}

Result<std::string> messageFieldText::operator()(const Context&, std::string_view name,
                                                 const types::DeliveryItem&,
                                                 common::message::ImapMessage& msg) const {
  auto header = msg.GetHeader();
  if (!header) return std::string();
  auto fields = header->FieldsByKey(name);
  if (!fields || !fields->Next()) return std::string();
  auto text = fields->Text();
  // An encoded word in an unconverted character set: compare what the message says literally.
  return text ? std::move(*text) : fields->Value();
}

const std::map<std::string, incomingOps::ruleCondOpBuilder> ruleCondOps = incomingOps::table();
const std::map<std::string, incomingHeaders::rulesCondHeaderBuilder> rulesCondHeadersMap =
    incomingHeaders::table();

Result<int64_t> ParseRuleSizeStr(std::string_view text) {
  auto invalid = [&] { return Fail(trace::Errorf("invalid rule size {}", common::format::Quote(text))); };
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
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid();
  }
  if (number[0] == '+') number.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  int64_t size = 0;
  if (ec != std::errc() || end != number.data() + number.size() ||
      __builtin_mul_overflow(value, unit, &size)) {
    return Fail(trace::Errorf("rule size {} out of range", common::format::Quote(text)));
  }
  return size;
}

}  // namespace vesk::engines::mail::extensions::rules::rules
