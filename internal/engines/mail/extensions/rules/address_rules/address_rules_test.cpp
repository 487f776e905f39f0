/*
 * Runs the address-rewriting actions and the condition table of the address rules through their
 * lookup tables, as a caller with string keys would. A rewriting test builds an actionResult from
 * a sender and recipients, hands the table entry its raw "pattern => replacement" arguments, and
 * then checks both parts of the result. The actions change that result in place, so two calls on
 * one object see each other's changes. The last test builds condition nodes from small lambdas and
 * compares what "and" and "or" make of the same inputs.
 */
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::engines::mail::extensions::rules::address_rules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The result is changed through the reference, and the returned Status tells only success or
// failure. at() throws on an absent key, so a renamed action fails the test at once.
Status transformTo(actionResult& r, Strings args) {
  return actProc.at("transform_to_address")(Context::Background(), r, args);
}
Status transformFrom(actionResult& r, Strings args) {
  return actProc.at("transform_from_address")(Context::Background(), r, args);
}

TEST(AddressTransformTest, RewritesSenderAndEachRecipient) {
  struct Case {
    std::string arg, address, want;
  };
  const Case cases[] = {
      // A domain with its "@": that part of every address holding it, the local part kept.
      {"@old.org => @new.org", "ann@old.org", "ann@new.org"},
      {"@old.org=>@new.org", "Bob.Smith@old.org", "Bob.Smith@new.org"},
      {"@old.org => @new.org", "ann@sub.old.org", "ann@sub.old.org"},
      {"@old.org => @new.org", "ann@oldXorg", "ann@oldXorg"},  // "." is literal
      {"@old.org => @new.org", "ann@old.orgy", "ann@new.orgy"},  // not anchored
      // "*@domain": a matching address becomes the replacement.
      {"*@old.org => postmaster@new.org", "ann@old.org", "postmaster@new.org"},
      {"  *@old.org   =>   postmaster@new.org  ", "x.y@old.org", "postmaster@new.org"},
      {"*@old.org => postmaster@new.org", "ann@new.org", "ann@new.org"},
      // A group and a match over the whole address: every occurrence of the group's text.
      {"(ann)*@old.org => eve", "ann.ann@old.org", "eve.eve@old.org"},
      {"([a-z]+)@old.org => x", "bob@old.org", "x@old.org"},
      // A group, but the match is not the whole address: the matched text is replaced.
      {"(ann)@old.org => eve@new.org", "joann@old.org", "joeve@new.org"},
      // An empty text to replace changes nothing instead of splicing the replacement everywhere.
      {"(x?)*@old.org => y", "ann@old.org", "ann@old.org"},
      {" => y", "ann@old.org", "ann@old.org"},
      // Malformed arguments change nothing.
      {"@old.org -> @new.org", "ann@old.org", "ann@old.org"},
      {"a => b => c", "a@b.c", "a@b.c"},
  };
  for (const auto& c : cases) {
    actionResult r{c.address, {"first@x.org", c.address, "last@x.org"}};
    ASSERT_TRUE(transformFrom(r, {c.arg, "ignored => too"})) << c.arg;
    ASSERT_TRUE(transformTo(r, {c.arg})) << c.arg;
    EXPECT_EQ(r.modifiedSender, c.want) << c.arg << " on " << c.address;
    EXPECT_THAT(r.modifiedRecepients, ElementsAre("first@x.org", c.want, "last@x.org")) << c.arg;
  }
}

TEST(AddressTransformTest, OnlyMatchingRecipientsChangeInTheirPlace) {
  actionResult r{"boss@old.org", {"a@old.org", "b@other.org", "c@old.org", "d@old.org.uk"}};
  ASSERT_TRUE(transformTo(r, {"@old.org => @new.org"}));
  EXPECT_THAT(r.modifiedRecepients, ElementsAre("a@new.org", "b@other.org", "c@new.org", "d@new.org.uk"));
  EXPECT_EQ(r.modifiedSender, "boss@old.org");

  // Works on the result of the call above. The sender still has its old domain because the
  // recipient action left it alone, so the pattern matches it now.
  ASSERT_TRUE(transformFrom(r, {"*@old.org => robot@new.org"}));
  EXPECT_EQ(r.modifiedSender, "robot@new.org");
  EXPECT_THAT(r.modifiedRecepients, ElementsAre("a@new.org", "b@other.org", "c@new.org", "d@new.org.uk"));
}

// An empty argument list counts as success and not as a malformed rule.
TEST(AddressTransformTest, NoArgumentChangesNothing) {
  actionResult r{"s@old.org", {"r@old.org"}};
  EXPECT_TRUE(transformFrom(r, {}));
  EXPECT_TRUE(transformTo(r, {}));
  EXPECT_EQ(r.modifiedSender, "s@old.org");
  EXPECT_THAT(r.modifiedRecepients, ElementsAre("r@old.org"));
}

// The unclosed "(" makes the pattern invalid. The expected message quotes it with "." already
// turned into "[.]", so it shows the translated pattern and not the rule's own text.
TEST(AddressTransformTest, PatternThatDoesNotCompileIsTheError) {
  actionResult r{"s@old.org", {"r@old.org", "q@old.org"}};
  for (auto* fn : {&transformFrom, &transformTo}) {
    auto got = (*fn)(r, {"(@old.org => @new.org"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                HasSubstr("cannot compile address pattern \"(@old[.]org\": missing ): (@old[.]org \n\nTRACE: \n"));
  }
  // Checked after both actions have failed on the same object: an error must leave neither a
  // changed sender nor a partly rewritten recipient list.
  EXPECT_EQ(r.modifiedSender, "s@old.org");
  EXPECT_THAT(r.modifiedRecepients, ElementsAre("r@old.org", "q@old.org"));
}

TEST(AddressRulesTablesTest, KeysMatchExactly) {
  EXPECT_EQ(actProc.size(), 2u);
  EXPECT_FALSE(actProc.contains("TRANSFORM_TO_ADDRESS"));
  EXPECT_EQ(ruleCondOps.size(), 2u);
  EXPECT_FALSE(ruleCondOps.contains("AND"));
  const Strings rcpts = {"a@x.org"};
  ruleCondFunc senderIsBob = [](const Context&, std::string_view sender, const Strings&) -> Result<bool> {
    return sender == "bob@x.org";
  };
  ruleCondFunc hasRecipients = [](const Context&, std::string_view, const Strings& r) -> Result<bool> {
    return !r.empty();
  };
  const auto ctx = Context::Background();
  EXPECT_EQ(ruleCondOps.at("and")({senderIsBob, hasRecipients})->processConditions(ctx, "ann@x.org", rcpts), false);
  EXPECT_EQ(ruleCondOps.at("or")({senderIsBob, hasRecipients})->processConditions(ctx, "ann@x.org", rcpts), true);
}

}  // namespace
}  // namespace vesk::engines::mail::extensions::rules::address_rules
