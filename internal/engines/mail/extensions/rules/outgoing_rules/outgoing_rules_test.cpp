#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.hpp"

#include <gtest/gtest.h>

#include "internal/types/message.hpp"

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
  EXPECT_EQ(ruleCondOps.at("and")({many, tls})->processConditions(ctx, msg), false);
  EXPECT_EQ(ruleCondOps.at("or")({many, tls})->processConditions(ctx, msg), true);
}

TEST(OutgoingRulesTest, HeaderConditionsReadThePayload) {
  types::QueueMessage msg;
  msg.Payload = std::make_shared<types::Payload>();
  ASSERT_TRUE(msg.Payload->WriteAll("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=96LN?=\r\n"
                                    "To: Ann <ann@example.org>\r\n"
                                    "To: Bob <bob@example.org>\r\n"
                                    "From: =?koi8-r?b?9MXT1A==?= <x@y.z>\r\n"
                                    "\r\n"
                                    "Subject: in the body\r\n"));
  types::QueueMessage none;  // no payload: every field reads as ""

  enum T { contains, endsWith, equal, notContains, notEqual, startsWith };
  const struct {
    const types::QueueMessage* msg;
    std::string key, substring;
    T test;
    bool want;
  } cases[] = {
      {&msg, "SUBJECT", "GRÜßE AUS köln", equal, true},  // decoded, compared ignoring case
      {&msg, "SUBJECT", "köln", endsWith, true},
      {&msg, "SUBJECT", "body", contains, false},
      {&msg, "SUBJECT", "=?utf-8?", startsWith, false},
      {&msg, "TO", "ann@", contains, true},  // the first To field only
      {&msg, "TO", "bob@", notContains, true},
      {&msg, "CC", "", equal, true},  // no Cc field reads as ""
      {&msg, "CC", "a", notEqual, true},
      {&msg, "FROM", "9MXT1A==", contains, true},  // unconverted charset: the undecoded value
      {&none, "SUBJECT", "", equal, true},
      {&none, "FROM", "x", contains, false},
  };
  const auto ctx = Context::Background();
  EXPECT_EQ(rulesCondHeadersMap.size(), 4u);
  EXPECT_FALSE(rulesCondHeadersMap.contains("to"));
  for (const auto& c : cases) {
    auto h = rulesCondHeadersMap.at(c.key)(c.substring);
    Result<bool> got;
    switch (c.test) {
      case contains: got = h->contains(ctx, *c.msg); break;
      case endsWith: got = h->endsWith(ctx, *c.msg); break;
      case equal: got = h->equal(ctx, *c.msg); break;
      case notContains: got = h->notContains(ctx, *c.msg); break;
      case notEqual: got = h->notEqual(ctx, *c.msg); break;
      case startsWith: got = h->startsWith(ctx, *c.msg); break;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.key << " " << c.test << " " << c.substring;
  }
}

}  // namespace
}  // namespace vesk::engines::mail::extensions::rules::outgoing_rules
