/*
 * Rewrites a message's sender or recipients by a "pattern => replacement" rule argument.
 * parseTransform turns the argument into a compiled expression and a replacement, and
 * applyTransform edits one address in place with them. The two actions differ only in the
 * addresses they pass on, and both parse before touching any, so a bad pattern leaves the result
 * as it was.
 */
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.hpp"

#include <memory>
#include <optional>

#include <re2/re2.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::engines::mail::extensions::rules::address_rules {

namespace helpers = common::helpers;
namespace trace = common::trace;

namespace {

// RE2 objects can be neither copied nor moved, so the pointer is what lets a transform be returned
// by value.
struct addressTransform {
  std::unique_ptr<re2::RE2> pattern;
  std::string replacement;
};

// The transform of a rule's arguments; nothing when there is none to apply.
Result<std::optional<addressTransform>> parseTransform(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view arg = args[0];
  const size_t arrow = arg.find("=>");
  // The second search starts past the first arrow, so "a => b => c" counts as two arrows and is
  // ignored.
  if (arrow == std::string_view::npos || arg.find("=>", arrow + 2) != std::string_view::npos) {
    return std::nullopt;
  }
  // Dots must be escaped before stars are expanded, or the dot of each ".*" would become "[.]" as
  // well. "*@example.com" ends up as ".*@example[.]com".
  std::string pattern = helpers::ReplaceAll(helpers::unicode::TrimSpace(arg.substr(0, arrow)), ".", "[.]");
  pattern = helpers::ReplaceAll(pattern, "*", ".*");
  re2::RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2 need not log it too.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    return Fail(trace::Errorf("cannot compile address pattern {}: {}", common::format::Quote(pattern),
                              re->error()));
  }
  return addressTransform{std::move(re), std::string(helpers::unicode::TrimSpace(arg.substr(arrow + 2)))};
}

// Rewrites `address` by `t` in place; unchanged when the pattern does not match it.
void applyTransform(const addressTransform& t, std::string& address) {
  const int groups = t.pattern->NumberOfCapturingGroups();
  // Slot 0 receives the whole match and slot 1 the first group; further groups are not asked for.
  std::vector<re2::StringPiece> match(1 + (groups > 0 ? 1 : 0));
  if (!t.pattern->Match(address, 0, address.size(), re2::RE2::UNANCHORED, match.data(),
                        static_cast<int>(match.size()))) {
    return;
  }
  const bool wholeAddress = match[0].size() == address.size();
  const re2::StringPiece old = groups > 0 && wholeAddress ? match[1] : match[0];
  // An empty text occurs everywhere; replacing it would splice the replacement between every
  // byte of the address, so an empty match changes nothing.
  if (old.empty()) return;
  address = helpers::ReplaceAll(address, std::string_view(old.data(), old.size()), t.replacement);
}

}  // namespace

const std::map<std::string, addressOps::ruleCondOpBuilder> ruleCondOps = addressOps::table();

Status rulesActProcessTransformFromAddress(const Context&, actionResult& result,
                                           std::span<const std::string> args) {
  auto t = parseTransform(args);
  if (!t) return Fail(trace::Trace(t.error()));
  // The outer result carries a failure and the inner optional says whether there is anything to
  // apply; an empty one still succeeds.
  if (*t) applyTransform(**t, result.modifiedSender);
  return {};
}

Status rulesActProcessTransformToAddress(const Context&, actionResult& result,
                                         std::span<const std::string> args) {
  auto t = parseTransform(args);
  if (!t) return Fail(trace::Trace(t.error()));
  if (!*t) return {};
  for (std::string& rcpt : result.modifiedRecepients) applyTransform(**t, rcpt);
  return {};
}

const std::map<std::string, ruleActProcessFunc> actProc = {
    {"transform_from_address", rulesActProcessTransformFromAddress},
    {"transform_to_address", rulesActProcessTransformToAddress},
};

}  // namespace vesk::engines::mail::extensions::rules::address_rules
