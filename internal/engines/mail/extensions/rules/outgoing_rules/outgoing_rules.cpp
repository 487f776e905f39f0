/*
 * Builds the "and"/"or" table for conditions over a queued outgoing message, during static
 * initialisation, from the shared template.
 */
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.hpp"

namespace vesk::engines::mail::extensions::rules::outgoing_rules {

const std::map<std::string, outgoingOps::ruleCondOpBuilder> ruleCondOps = outgoingOps::table();

}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
