// The vocabulary of incoming-mail filter rules: the condition nodes and header conditions over a
// delivery and its message, and the parser of rule sizes.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/engines/mail/extensions/rules/rules/cond_ops.hpp"
#include "internal/engines/mail/extensions/rules/rules/header_conds.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/records/rules.hpp"
#include "internal/types/queue.hpp"

namespace vesk::engines::mail::extensions::rules::rules {

// The decoded text of the message's first header field of a name; "" when it has none. A field
// whose encoded words are in a character set that is not converted gives its undecoded value.
struct messageFieldText {
  Result<std::string> operator()(const Context& ctx, std::string_view name,
                                 const types::DeliveryItem& item, common::message::ImapMessage& msg) const;
};

using incomingOps = condOps<const types::DeliveryItem&, common::message::ImapMessage&>;
using ruleCondFunc = incomingOps::ruleCondFunc;
using ruleCondOp = incomingOps::ruleCondOp;
using ruleCondOpAnd = incomingOps::ruleCondOpAnd;
using ruleCondOpOr = incomingOps::ruleCondOpOr;

using incomingHeaders = headerConds<messageFieldText, const types::DeliveryItem&, common::message::ImapMessage&>;
using rulesCondHeaderBase = incomingHeaders::rulesCondHeaderBase;
using rulesCondHeader = incomingHeaders::rulesCondHeader;
using rulesCondHeaderTo = incomingHeaders::rulesCondHeaderTo;
using rulesCondHeaderFrom = incomingHeaders::rulesCondHeaderFrom;
using rulesCondHeaderSubject = incomingHeaders::rulesCondHeaderSubject;
using rulesCondHeaderCc = incomingHeaders::rulesCondHeaderCc;

// "and", "or".
extern const std::map<std::string, incomingOps::ruleCondOpBuilder> ruleCondOps;
// "TO", "FROM", "SUBJECT", "CC".
extern const std::map<std::string, incomingHeaders::rulesCondHeaderBuilder> rulesCondHeadersMap;

// The parser of rule sizes lives with the rule records, below the storages that also read them.
using common::records::ParseRuleSizeStr;

}  // namespace vesk::engines::mail::extensions::rules::rules
