// The vocabulary of address-rewriting rules: the condition nodes over a sender and its recipients,
// and the two actions that rewrite the sender or each recipient by a "pattern => replacement"
// argument.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/engines/mail/extensions/rules/rules/cond_ops.hpp"

namespace vesk::engines::mail::extensions::rules::address_rules {

using addressOps = rules::condOps<std::string_view, const std::vector<std::string>&>;
using ruleCondFunc = addressOps::ruleCondFunc;
using ruleCondOp = addressOps::ruleCondOp;
using ruleCondOpAnd = addressOps::ruleCondOpAnd;
using ruleCondOpOr = addressOps::ruleCondOpOr;

// "and", "or".
extern const std::map<std::string, addressOps::ruleCondOpBuilder> ruleCondOps;

// The addresses an address rule works on; actions change them in place.
struct actionResult {
  std::string modifiedSender;
  std::vector<std::string> modifiedRecepients;
};

using ruleActProcessFunc =
    std::function<Status(const Context& ctx, actionResult& result, std::span<const std::string> args)>;

// Address transforms. Only the first argument is read: "pattern => replacement". The pattern,
// trimmed, has every "." taken literally and every "*" standing for any text, and is otherwise a
// regular expression (RE2, not anchored). In an address it matches, the text to replace is the
// first group when the match has a group and covers the whole address, else the whole match;
// every occurrence of that text in the address becomes the trimmed replacement.
// No argument, or one without exactly one "=>", changes nothing and succeeds; a pattern that does
// not compile is the error and changes nothing.
Status rulesActProcessTransformFromAddress(const Context& ctx, actionResult& result,
                                           std::span<const std::string> args);
// The same for every recipient, each in its place in the list.
Status rulesActProcessTransformToAddress(const Context& ctx, actionResult& result,
                                         std::span<const std::string> args);

// "transform_from_address", "transform_to_address".
extern const std::map<std::string, ruleActProcessFunc> actProc;

}  // namespace vesk::engines::mail::extensions::rules::address_rules
