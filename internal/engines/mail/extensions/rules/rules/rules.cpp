/*
 * Gives the incoming rules their header lookup and text comparison, and instantiates the condition
 * and header tables for a delivery and its message. A header condition first fetches the field's
 * text with messageFieldText and then passes it to headerTestHolds.
 */
#include "internal/engines/mail/extensions/rules/rules/rules.hpp"

#include <charconv>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::engines::mail::extensions::rules::rules {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

bool headerTestHolds(headerTest test, std::string_view fieldText, std::string_view substring) {
  // Both sides are lowered before any test. An empty substring is found in every text, so
  // contains, startsWith and endsWith then hold and notContains does not.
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
  // Reached only by a value outside the enumerators, since each case returns.
  return false;
}

Result<std::string> messageFieldText::operator()(const Context&, std::string_view name,
                                                 const types::DeliveryItem&,
                                                 common::message::ImapMessage& msg) const {
  auto header = msg.GetHeader();
  if (!header) return std::string();
  auto fields = header->FieldsByKey(name);
  // The cursor stands before the first field, so Next must succeed before Text or Value is read. A
  // missing field gives "" and no error, so notEqual "a" holds for it.
  if (!fields || !fields->Next()) return std::string();
  auto text = fields->Text();
  // An encoded word in an unconverted character set: compare what the message says literally.
  return text ? std::move(*text) : fields->Value();
}

const std::map<std::string, incomingOps::ruleCondOpBuilder> ruleCondOps = incomingOps::table();
const std::map<std::string, incomingHeaders::rulesCondHeaderBuilder> rulesCondHeadersMap =
    incomingHeaders::table();

}  // namespace vesk::engines::mail::extensions::rules::rules
