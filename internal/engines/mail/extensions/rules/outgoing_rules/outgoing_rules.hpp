// The vocabulary of outgoing-mail filter rules: the condition nodes over a queued message.
#pragma once

#include "internal/engines/mail/extensions/rules/rules/cond_ops.hpp"
#include "internal/types/queue.hpp"

namespace vesk::engines::mail::extensions::rules::outgoing_rules {

using outgoingOps = rules::condOps<const types::QueueMessage&>;
using ruleCondFunc = outgoingOps::ruleCondFunc;
using ruleCondOp = outgoingOps::ruleCondOp;
using ruleCondOpAnd = outgoingOps::ruleCondOpAnd;
using ruleCondOpOr = outgoingOps::ruleCondOpOr;

// "and", "or".
extern const std::map<std::string, outgoingOps::ruleCondOpBuilder> ruleCondOps;

}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
