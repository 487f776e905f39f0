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

  // True when every condition holds (no conditions: true). Conditions run in order; the first
  // false one or the first error ends the walk.
  class ruleCondOpAnd final : public ruleCondOp {
  public:
    explicit ruleCondOpAnd(std::vector<ruleCondFunc> c) : conditions(std::move(c)) {}
    Result<bool> processConditions(const Context& ctx, Subject... subject) const override {
      for (const auto& cond : conditions) {
        auto holds = cond(ctx, subject...);
        if (!holds) return Fail(common::trace::Trace(holds.error()));
        if (!*holds) return false;
      }
      return true;
    }
    std::vector<ruleCondFunc> conditions;
  };

  // True when some condition holds (no conditions: false). Conditions run in order; the first
  // true one or the first error ends the walk.
  class ruleCondOpOr final : public ruleCondOp {
  public:
    explicit ruleCondOpOr(std::vector<ruleCondFunc> c) : conditions(std::move(c)) {}
    Result<bool> processConditions(const Context& ctx, Subject... subject) const override {
      for (const auto& cond : conditions) {
        auto holds = cond(ctx, subject...);
        if (!holds) return Fail(common::trace::Trace(holds.error()));
        if (*holds) return true;
      }
      return false;
    }
    std::vector<ruleCondFunc> conditions;
  };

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
