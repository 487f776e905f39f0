#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.hpp"

#include "internal/types/message.hpp"

namespace vesk::engines::mail::extensions::rules::outgoing_rules {

Result<std::string> payloadFieldText::operator()(const Context&, std::string_view name,
                                                 const types::QueueMessage& msg) const {
  if (!msg.Payload) return std::string();
  auto fields = msg.Payload->GetHeader().FieldsByKey(name);
  if (!fields.Next()) return std::string();
  // An encoded word in an unconverted character set leaves the whole value undecoded.
  return fields.Text().Text;
}

const std::map<std::string, outgoingOps::ruleCondOpBuilder> ruleCondOps = outgoingOps::table();
const std::map<std::string, outgoingHeaders::rulesCondHeaderBuilder> rulesCondHeadersMap =
    outgoingHeaders::table();

}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
