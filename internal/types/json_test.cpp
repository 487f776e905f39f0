/*
 * Pins down how JSON text is decoded into a User, into lists and into times, and how values are
 * written back. Decoding works on an existing object, so the tests start from known field values
 * and check both the error text and what the object holds afterwards. Wrongly typed members leave
 * the rest decoded, while text that does not parse changes nothing.
 */
#include "internal/types/json.hpp"

#include <gtest/gtest.h>

#include "internal/types/directory.hpp"

namespace vesk::types {
namespace {

TEST(JsonDecoding, AWrongMemberFailsButTheOthersAreDecoded) {
  User u;
  // Two values are wrong here, but the error names only Quota. The 3 in the list leaves an empty
  // string in its place, so "z" keeps its position.
  auto st =
      DecodeJsonText(R"({"Uid":"u1","Quota":"10","Email":"a@b","AlternateEmails":["x",3,"z"]})", u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into integer at Quota");
  EXPECT_EQ(u.Uid, "u1");
  EXPECT_EQ(u.Email, "a@b");
  EXPECT_EQ(u.Quota, 0);
  EXPECT_EQ(u.AlternateEmails, (std::vector<std::string>{"x", "", "z"}));
}

TEST(JsonDecoding, NullsKeysAndNumbers) {
  struct Case {
    std::string text;
    std::string err;  // empty: no error
    User want;
  };
  User base{"keep", "keep@b", "", "", std::vector<std::string>{"old"}, 7};
  // Builds an expected value from a copy of base, so each case states only the fields that change.
  auto with = [&](auto change) {
    User u = base;
    change(u);
    return u;
  };
  // The integer cases sit at the int64_t limits: 9223372036854775808 is one above the maximum and
  // is refused, while its negative is exactly INT64_MIN and fits. 1e2 is refused although its
  // value is whole.
  const std::vector<Case> cases = {
      // Null leaves a value alone and makes a list absent.
      {R"({"Uid":null,"Quota":null,"AlternateEmails":null})", "",
       with([](User& u) { u.AlternateEmails.reset(); })},
      // A list member of another type leaves the list as it was.
      {R"({"AlternateEmails":"a"})", "json: cannot unmarshal string into list at AlternateEmails",
       base},
      // Keys match without regard to ASCII case; the last of two keys for one member wins.
      {R"({"UID":"x","uid":"y","eMail":"e"})", "",
       with([](User& u) { u.Uid = "y", u.Email = "e"; })},
      {R"({"Quota":1.5})", "json: cannot unmarshal number 1.5 into integer at Quota", base},
      {R"({"Quota":1e2})", "json: cannot unmarshal number 100.0 into integer at Quota", base},
      {R"({"Quota":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into integer at Quota", base},
      {R"({"Quota":-9223372036854775808})", "", with([](User& u) { u.Quota = INT64_MIN; })},
      {R"({"Email":true})", "json: cannot unmarshal boolean into text at Email", base},
      {R"([1])", "json: cannot unmarshal array into object", base},
      {"null", "", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case needs a fresh copy, because decoding writes into u and would carry over to the
    // next case.
    User u = base;
    auto st = DecodeJsonText(c.text, u);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
    EXPECT_EQ(u, c.want);
  }
}

TEST(JsonDecoding, UnsignedAndTimes) {
  EXPECT_EQ(ParseJson<std::vector<uint64_t>>("[0,18446744073709551615]").value(),
            (std::vector<uint64_t>{0, UINT64_MAX}));
  auto neg = ParseJson<std::vector<uint64_t>>("[1,-1]");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "json: cannot unmarshal number -1 into unsigned integer at [1]");
  auto t = ParseJson<common::timeutil::Time>(R"("2024-05-01T13:30:00.25+02:00")");
  ASSERT_TRUE(t);
  // 13:30:00.25 at +02:00 is 11:30:00.25 UTC, given here in nanoseconds since the Unix epoch.
  EXPECT_EQ(t->UnixNano(), 1714563000250000000);
  // The offset survives the round trip; the time is not rewritten in UTC.
  EXPECT_EQ(ToJsonText(*t), R"("2024-05-01T13:30:00.25+02:00")");
  auto bad = ParseJson<common::timeutil::Time>(R"("yesterday")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(json: cannot unmarshal string "yesterday" into time)");
}

TEST(JsonText, BadTextIsAnErrorAndChangesNothing) {
  User u;
  u.Uid = "keep";
  // The object is cut off after a complete Uid member, yet "x" must not reach u.
  auto st = DecodeJsonText(R"({"Uid":"x",)", u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("json: parse error")) << st.error().Message();
  EXPECT_EQ(u.Uid, "keep");
  // Bytes that are not UTF-8 are written as U+FFFD rather than failing the write.
  EXPECT_EQ(ToJsonText(std::string("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace vesk::types
