/*
 * Checks that the shared condition nodes work when their subject is a single queued message.
 */
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.hpp"

#include <gtest/gtest.h>

namespace vesk::engines::mail::extensions::rules::outgoing_rules {
namespace {

TEST(OutgoingRulesTest, ConditionNodesOverAQueuedMessage) {
  EXPECT_EQ(ruleCondOps.size(), 2u);
  EXPECT_FALSE(ruleCondOps.contains("AND"));
  types::QueueMessage msg;
  msg.Recipients = {"a@x.org", "b@x.org"};
  ruleCondFunc many = [](const Context&, const types::QueueMessage& m) -> Result<bool> {
    return m.Recipients.size() > 1;
  };
  ruleCondFunc tls = [](const Context&, const types::QueueMessage& m) -> Result<bool> { return m.TLS; };
  const auto ctx = Context::Background();
  // Two recipients make the first condition true, while TLS is not set here and is expected to
  // read as false. "and" is thus decided by the second condition, and "or" by the first.
  EXPECT_EQ(ruleCondOps.at("and")({many, tls})->processConditions(ctx, msg), false);
  EXPECT_EQ(ruleCondOps.at("or")({many, tls})->processConditions(ctx, msg), true);
}

}  // namespace
}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
