/*
 * Tests the incoming rule vocabulary against a fake message whose header fields are set directly
 * by each test. The fakes form a chain: the message makes a header over its field map, and the
 * header makes a cursor over the fields of one name. The fixture holds the subject and a log of
 * condition calls, which shows where a node stopped walking. Header conditions are created through
 * the table, so key lookup, field choice, decoding and comparison are tested together.
 */
#include "internal/engines/mail/extensions/rules/rules/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::engines::mail::extensions::rules::rules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A message with a fixed header; each field as the cursor's Text gives it, or an error.
class FakeFields : public common::message::ImapMessageHeaderFields {
public:
  struct Field {
    std::string raw;          // the undecoded value
    Result<std::string> text; // the decoded value
  };
  explicit FakeFields(std::vector<Field> f) : fields_(std::move(f)) {}
  std::string Key() override { return ""; }
  // Advances first and then tests the bound. With two fields, three calls move the position to 0,
  // 1 and 2 and give true, true, false.
  bool Next() override { return ++pos_ < fields_.size(); }
  Result<std::string> Raw() override { return fields_[pos_].raw; }
  Result<std::string> Text() override { return fields_[pos_].text; }
  std::string Value() override { return fields_[pos_].raw; }

private:
  std::vector<Field> fields_;
  // The largest size_t, so that the first increment wraps to 0, which is well defined for unsigned
  // types. The accessors index with it directly and therefore need a successful Next before them.
  size_t pos_ = static_cast<size_t>(-1);
};

class FakeHeader : public common::message::ImapMessageHeader {
public:
  // Keeps a reference to the message's map, so the header must not outlive the message.
  explicit FakeHeader(std::multimap<std::string, FakeFields::Field>& f) : fields_(f) {}
  common::message::ParsedContentType ContentType() override { return {"text/plain", {}, Error()}; }
  std::unique_ptr<common::message::ImapMessageHeaderFields> FieldsByKey(std::string_view key) override {
    std::vector<FakeFields::Field> out;
    // equal_range compares keys exactly, case included, and a multimap keeps equal keys in
    // insertion order. The "To" inserted first is therefore the first field. The fields are copied
    // out, so the cursor does not depend on the header object.
    auto [from, to] = fields_.equal_range(std::string(key));
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return std::make_unique<FakeFields>(std::move(out));
  }
  // Answers with a telltale text, as Text below does: a lookup that took this way instead of
  // FieldsByKey would compare against "not used" and not the field.
  std::string Get(std::string_view) override { return "not used"; }
  std::unique_ptr<common::message::ImapMessageHeaderFields> GetFields() override { return nullptr; }
  Result<std::string> Text(std::string_view) override { return std::string("not used"); }

private:
  std::multimap<std::string, FakeFields::Field>& fields_;
};

class FakeMessage : public common::message::ImapMessage {
public:
  std::multimap<std::string, FakeFields::Field> fields;

  Status Close() override { return {}; }
  std::string GetAsBytes() override { return {}; }
  Result<std::string> GetBody() override { return std::string(); }
  Result<std::string> GetDecodedText() override { return std::string(); }
  std::unique_ptr<common::message::ImapMessageHeader> GetHeader() override {
    // A new header is made on each call but reads the live map, so fields inserted later are seen.
    return std::make_unique<FakeHeader>(fields);
  }
  std::shared_ptr<common::message::ImapMsgInfo> GetInfo() const override { return nullptr; }
  std::unique_ptr<common::message::ImapMessage> GetPartBySectionNum(std::span<const int64_t>) override {
    return nullptr;
  }
  bool IsMultipart() override { return false; }
  std::unique_ptr<common::message::ImapMessageMultipartReader> MultipartReader() override { return nullptr; }
  Result<int64_t> SeekBody(int64_t, int) override { return 0; }
  void SetInfo(std::shared_ptr<common::message::ImapMsgInfo>) override {}
};

class RuleConditionsTest : public testing::Test {
protected:
  // A condition that records its call and answers `answer`.
  ruleCondFunc cond(std::string name, Result<bool> answer) {
    // Name and answer are captured by value because the arguments are gone when the node runs. The
    // fixture is captured by pointer, so the condition must not outlive the test.
    return [this, name, answer](const Context&, const types::DeliveryItem&, common::message::ImapMessage&) {
      calls.push_back(name);
      return answer;
    };
  }
  Result<bool> run(const std::string& op, std::vector<ruleCondFunc> conds) {
    // The node is a temporary that lives until the end of this statement; the returned Result is
    // independent of it.
    return ruleCondOps.at(op)(std::move(conds))->processConditions(ctx, item, msg);
  }

  Context ctx = Context::Background();
  types::DeliveryItem item;
  FakeMessage msg;
  // Names of the conditions called, in order. It grows over several runs in one test unless
  // cleared.
  std::vector<std::string> calls;
};

TEST_F(RuleConditionsTest, AndOr) {
  EXPECT_EQ(ruleCondOps.size(), 2u);
  EXPECT_FALSE(ruleCondOps.contains("AND"));
  EXPECT_FALSE(ruleCondOps.contains("Or"));

  // With no conditions a node gives its neutral value: nothing is false for "and", and nothing is
  // true for "or".
  EXPECT_EQ(run("and", {}), true);
  EXPECT_EQ(run("or", {}), false);

  EXPECT_EQ(run("and", {cond("a", true), cond("b", true)}), true);
  EXPECT_EQ(run("and", {cond("c", true), cond("d", false), cond("e", true)}), false);
  EXPECT_EQ(run("or", {cond("f", false), cond("g", false)}), false);
  EXPECT_EQ(run("or", {cond("h", false), cond("i", true), cond("j", false)}), true);
  // The names run on across the four calls. "e" and "j" are absent because "d" already decided
  // "and" and "i" already decided "or".
  EXPECT_THAT(calls, ElementsAre("a", "b", "c", "d", "f", "g", "h", "i"));
}

TEST_F(RuleConditionsTest, FirstErrorEndsTheWalk) {
  const Error boom = NewError("boom");
  for (const std::string op : {"and", "or"}) {
    calls.clear();
    const bool neutral = op == "and";  // a value that does not decide the node
    // The first condition lets the walk go on, the second fails, and the third would decide the
    // node if it were called. For "and" these are true, error, false.
    auto got = run(op, {cond("a", neutral), cond("b", Fail(boom)), cond("c", !neutral)});
    ASSERT_FALSE(got) << op;
    // The node adds a trace to the error, yet Is must still recognise the original one.
    EXPECT_TRUE(Is(got.error(), boom));
    EXPECT_THAT(got.error().Message(), HasSubstr("boom \n\nTRACE: \n"));
    EXPECT_THAT(calls, ElementsAre("a", "b")) << op;
  }
}

TEST_F(RuleConditionsTest, HeaderTests) {
  msg.fields.insert({"Subject", {"=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=96LN?=", std::string("Grüße aus KÖLN")}});
  msg.fields.insert({"To", {"Ann <ann@example.org>", std::string("Ann <ann@example.org>")}});
  msg.fields.insert({"To", {"Bob <bob@example.org>", std::string("Bob <bob@example.org>")}});
  // The decoded text is an error here, so the condition falls back to the raw value.
  msg.fields.insert({"From", {"=?koi8-r?b?9MXT1A==?= <x@y.z>", Fail(NewError("unhandled charset"))}});

  // An unscoped enum with the test names keeps the table short and can be streamed as a number in
  // failure messages.
  enum T { contains, endsWith, equal, notContains, notEqual, startsWith };
  struct Case {
    std::string key, substring;
    T test;
    bool want;
  };
  // "grüsse" is not found in "Grüße" because simple case mapping keeps "ß" as one letter and does
  // not turn it into "ss". "=?utf-8?" fails as a prefix because the decoded text is compared, not
  // the raw one.
  const Case cases[] = {
      {"SUBJECT", "grüsse", contains, false},
      {"SUBJECT", "GRÜßE AUS köln", equal, true},  // decoded, compared ignoring case
      {"SUBJECT", "köln", endsWith, true},
      {"SUBJECT", "GRÜ", startsWith, true},
      {"SUBJECT", "aus", notContains, false},
      {"SUBJECT", "grüße", notEqual, true},
      {"SUBJECT", "=?utf-8?", startsWith, false},
      {"TO", "ann@", contains, true},  // the first To field only
      {"TO", "bob@", contains, false},
      {"TO", "bob@", notContains, true},
      {"CC", "", equal, true},  // no Cc field reads as ""
      {"CC", "x", notContains, true},
      {"CC", "", startsWith, true},
      {"CC", "a", notEqual, true},
      {"FROM", "9MXT1A==", contains, true},  // unconverted charset: the undecoded value
      {"FROM", "<X@Y.Z>", endsWith, true},
  };
  for (const auto& c : cases) {
    auto h = rulesCondHeadersMap.at(c.key)(c.substring);
    Result<bool> got;
    switch (c.test) {
      case contains: got = h->contains(ctx, item, msg); break;
      case endsWith: got = h->endsWith(ctx, item, msg); break;
      case equal: got = h->equal(ctx, item, msg); break;
      case notContains: got = h->notContains(ctx, item, msg); break;
      case notEqual: got = h->notEqual(ctx, item, msg); break;
      case startsWith: got = h->startsWith(ctx, item, msg); break;
    }
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.key << " " << c.test << " " << c.substring;
  }
}

TEST(RulesCondHeadersMapTest, KeysAndFieldNames) {
  EXPECT_EQ(rulesCondHeadersMap.size(), 4u);
  const std::pair<const char*, const char*> names[] = {
      {"TO", "To"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"CC", "Cc"}};
  for (const auto& [key, field] : names) {
    auto h = rulesCondHeadersMap.at(key)("text");
    // The builder returns the abstract base, which has no name or substring; the cast reaches them
    // and also proves the concrete class.
    const auto* header = dynamic_cast<const rulesCondHeader*>(h.get());
    ASSERT_NE(header, nullptr) << key;
    EXPECT_EQ(header->name, field);
    EXPECT_EQ(header->substring, "text");
  }
  EXPECT_NE(dynamic_cast<const rulesCondHeaderCc*>(rulesCondHeadersMap.at("CC")("").get()), nullptr);
  EXPECT_FALSE(rulesCondHeadersMap.contains("to"));
  EXPECT_FALSE(rulesCondHeadersMap.contains("BCC"));
}

}  // namespace
}  // namespace vesk::engines::mail::extensions::rules::rules
