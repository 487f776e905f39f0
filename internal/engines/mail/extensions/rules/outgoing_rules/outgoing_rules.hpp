// The vocabulary of outgoing-mail filter rules: the condition nodes and header conditions over a
// queued message.
#pragma once

#include <string>
#include <string_view>

#include "internal/engines/mail/extensions/rules/rules/cond_ops.hpp"
#include "internal/engines/mail/extensions/rules/rules/header_conds.hpp"
#include "internal/types/queue.hpp"

namespace vesk::engines::mail::extensions::rules::outgoing_rules {

// The decoded text of the first header field of a name in the queued message's payload; "" when
// it has none (or there is no payload). A field whose encoded words are in a character set that
// is not converted gives its undecoded value.
struct payloadFieldText {
  Result<std::string> operator()(const Context& ctx, std::string_view name,
                                 const types::QueueMessage& msg) const;
};

using outgoingOps = rules::condOps<const types::QueueMessage&>;
using ruleCondFunc = outgoingOps::ruleCondFunc;
using ruleCondOp = outgoingOps::ruleCondOp;
using ruleCondOpAnd = outgoingOps::ruleCondOpAnd;
using ruleCondOpOr = outgoingOps::ruleCondOpOr;

using outgoingHeaders = rules::headerConds<payloadFieldText, const types::QueueMessage&>;
using rulesCondHeaderBase = outgoingHeaders::rulesCondHeaderBase;
using rulesCondHeader = outgoingHeaders::rulesCondHeader;
using rulesCondHeaderTo = outgoingHeaders::rulesCondHeaderTo;
using rulesCondHeaderFrom = outgoingHeaders::rulesCondHeaderFrom;
using rulesCondHeaderSubject = outgoingHeaders::rulesCondHeaderSubject;
using rulesCondHeaderCc = outgoingHeaders::rulesCondHeaderCc;

// "and", "or".
extern const std::map<std::string, outgoingOps::ruleCondOpBuilder> ruleCondOps;
// "TO", "FROM", "SUBJECT", "CC".
extern const std::map<std::string, outgoingHeaders::rulesCondHeaderBuilder> rulesCondHeadersMap;

}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
