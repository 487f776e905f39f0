// The condition nodes of filter rules, generic over the subject a rule package evaluates: the
// all-of and any-of nodes and the table "and"/"or" that builds them. Each rule package
// instantiates them for its own subject.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::engines::mail::extensions::rules::rules {

template <typename... Subject>
struct condOps {
  // One condition over the subject.
  using ruleCondFunc = std::function<Result<bool>(const Context& ctx, Subject... subject)>;

  class ruleCondOp {
  public:
    virtual ~ruleCondOp() = default;
    virtual Result<bool> processConditions(const Context& ctx, Subject... subject) const = 0;
  };

  // A node that walks its conditions in order until one gives `decisive`, and then gives
  // `decisive`; otherwise (no conditions included) the opposite. The first error ends the walk.
  template <bool decisive>
  class condNode final : public ruleCondOp {
  public:
    explicit condNode(std::vector<ruleCondFunc> c) : conditions(std::move(c)) {}
    Result<bool> processConditions(const Context& ctx, Subject... subject) const override {
      for (const auto& cond : conditions) {
        auto holds = cond(ctx, subject...);
        if (!holds) return Fail(common::trace::Trace(holds.error()));
        if (*holds == decisive) return decisive;
      }
      return !decisive;
    }
    std::vector<ruleCondFunc> conditions;
  };

  // All of: true when every condition holds, so the first false one decides.
  using ruleCondOpAnd = condNode<false>;
  // Any of: true when some condition holds, so the first true one decides.
  using ruleCondOpOr = condNode<true>;

  using ruleCondOpBuilder =
      std::function<std::unique_ptr<ruleCondOp>(std::vector<ruleCondFunc> conditions)>;

  // The operator table; keys match exactly, case included.
  static std::map<std::string, ruleCondOpBuilder> table() {
    return {
        {"and", [](std::vector<ruleCondFunc> c) { return std::make_unique<ruleCondOpAnd>(std::move(c)); }},
        {"or", [](std::vector<ruleCondFunc> c) { return std::make_unique<ruleCondOpOr>(std::move(c)); }},
    };
  }
};

}  // namespace vesk::engines::mail::extensions::rules::rules
