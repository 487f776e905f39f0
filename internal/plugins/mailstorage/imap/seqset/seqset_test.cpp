#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"

namespace vesk::plugins::mailstorage::imap::seqset {
namespace {

namespace journal = common::journal;

class SeqSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = journal::Current();
    journal::Configure({.targetType = 0, .debug = true});
    journal::SetJournalWriter([this](int prio, const std::string& msg) {
      EXPECT_EQ(prio, 4);
      // The reader's error, traced: its text, then the trace lines, their breaks escaped.
      const auto trace = msg.find(" \\n\\nTRACE: \\n");
      EXPECT_NE(trace, std::string::npos) << msg;
      logged.push_back(msg.substr(0, trace));
    });
  }
  void TearDown() override {
    journal::SetJournalWriter(nullptr);
    journal::Configure(saved_);
  }

  std::vector<std::string> logged;
  Context ctx = Context::Background();

private:
  journal::Settings saved_;
};

TEST_F(SeqSetTest, ParsedSetsAsConditions) {
  struct Case {
    std::string_view text;
    uint64_t max;
    bool uid;
    std::vector<std::string> args;  // SQLite values: single numbers, merged ranges; none for "()"
    std::vector<std::string> debug;
  };
  const std::vector<Case> cases = {
      {"1,3:5,*", 10, false, {"[1,10,3,4,5]", "[]"}, {}},
      {"5,1:3,*", 9, false, {"[5,9,1,2,3]", "[]"}, {}},
      {"5:2", 10, false, {"[2,3,4,5]", "[]"}, {}},
      {"2:5", 10, false, {"[2,3,4,5]", "[]"}, {}},
      {"3:1", 10, false, {"[1,2,3]", "[]"}, {}},
      {"*:2", 10, false, {"[2,3,4,5,6,7,8,9,10]", "[]"}, {}},
      {"8:*", 5, false, {"[5]", "[]"}, {}},
      {"5:*", 3, false, {"[3]", "[]"}, {}},
      // Wholly above the largest number: kept in the set, so not "()", but it binds no range.
      {"20:30", 5, false, {"[]", "[]"}, {}},
      {"10:20", 5, false, {"[]", "[]"}, {}},
      {"20", 5, false, {}, {}},
      {"12", 5, false, {}, {}},
      {"*", 0, false, {}, {}},
      {"1:*", 0, true, {}, {}},
      {"1", 0, false, {}, {}},
      {"x,,", 0, false, {}, {}},  // nothing read at all: no DEBUG line
      {"*", 9, true, {"[9]", "[]"}, {}},
      {"1:*", 9, true, {"[1,2,3,4,5,6,7,8,9]", "[]"}, {}},
      {"1,1", 9, false, {"[1,1]", "[]"}, {}},
      {"1:2:3", 9, false, {}, {}},
      {"0", 9, false, {"[0]", "[]"}, {}},
      {"007:08", 9, false, {"[7,8]", "[]"}, {}},
      // Ranges are sorted, overlapping or touching ones merged, and turned into numbers.
      {"2:3,7,5:6,1", 9, false, {"[7,1,2,3,5,6]", "[]"}, {}},
      {"6:9,1:2,3:4,2:3", 9, false, {"[1,2,3,4,6,7,8,9]", "[]"}, {}},
      // Up to 2^20 numbers, narrowest ranges first; the rest stay ranges.
      {"1048579:1048578,1:1048576", 1u << 21, true, {"[1048578,1048579]", "[[1,1048576]]"}, {}},
      {"1:*", 1u << 21, true, {"[]", "[[1,2097152]]"}, {}},
      {"1,,x,3", 9, false, {"[1,3]", "[]"},
       {"[DEBUG] parsing \"\": invalid syntax", "[DEBUG] parsing \"x\": invalid syntax"}},
      {",1,", 9, false, {"[1]", "[]"},
       {"[DEBUG] parsing \"\": invalid syntax", "[DEBUG] parsing \"\": invalid syntax"}},
      {" 1,+2,-3", 9, false, {},
       {"[DEBUG] parsing \" 1\": invalid syntax", "[DEBUG] parsing \"+2\": invalid syntax",
        "[DEBUG] parsing \"-3\": invalid syntax"}},
      // Only the first bad side of a range is reported.
      {"a:b,1:", 9, false, {}, {"[DEBUG] parsing \"a\": invalid syntax", "[DEBUG] parsing \"\": invalid syntax"}},
      {"18446744073709551616,2", 9, false, {"[2]", "[]"},
       {"[DEBUG] parsing \"18446744073709551616\": value out of range"}},
      {"18446744073709551615:1", 9, false, {"[1,2,3,4,5,6,7,8,9]", "[]"}, {}},
  };
  const std::string numText =
      "((m.num in (select value from json_each(?))) or exists (select 1 from json_each(?) r where m.num "
      "between r.value ->> 0 and r.value ->> 1))";
  const std::string uidText =
      "((m.uid in (select value from json_each(?))) or exists (select 1 from json_each(?) r where m.uid "
      "between r.value ->> 0 and r.value ->> 1))";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.text << " max " << c.max);
    logged.clear();
    const auto gen = NewConditionGenerator(ctx, c.text, c.max, c.uid);
    EXPECT_EQ(gen.Condition("m"), c.args.empty() ? std::string(EmptyCondition) : c.uid ? uidText : numText);
    EXPECT_EQ(gen.Args(), c.args);
    EXPECT_EQ(logged, c.debug);
  }
}

TEST_F(SeqSetTest, AliasQualifiesTheColumn) {
  EXPECT_EQ(NewConditionGenerator(ctx, "1,3:4", 10, false).Condition("c"),
            "((c.num in (select value from json_each(?))) or exists (select 1 from json_each(?) r where c.num "
            "between r.value ->> 0 and r.value ->> 1))");
  const auto gen = NewConditionGenerator(ctx, "4:3,9,1:2", 10, true);
  EXPECT_EQ(gen.PgCondition("c", 3),
            "((c.uid = any($3::bigint[])) or exists (select 1 from unnest($4::bigint[], $5::bigint[]) r(lo, hi) "
            "where c.uid between r.lo and r.hi))");
  EXPECT_EQ(gen.PgArgs(), (std::vector<std::string>{"{9,1,2,3,4}", "{}", "{}"}));
  EXPECT_EQ(NewConditionGenerator(ctx, "5,1:2000000,3000000:*", 5000000, false).PgArgs(),
            (std::vector<std::string>{"{5}", "{1,3000000}", "{2000000,5000000}"}));
  EXPECT_EQ(NewConditionGenerator(ctx, "20", 10, true).PgCondition("c", 1), EmptyCondition);
  EXPECT_TRUE(NewConditionGenerator(ctx, "20", 10, true).PgArgs().empty());
}

// A set's numbers as disjoint ascending runs: touching and inner runs merge, a gap splits.
TEST_F(SeqSetTest, RunsOfNumbers) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::vector<Range> want;
  };
  const Case cases[] = {
      {"1:*", 10, {{1, 10}}},
      {"*", 10, {{10, 10}}},
      {"4", 10, {{4, 4}}},
      {"2:3,4:9,5", 10, {{2, 9}}},         // touching and inside runs merge
      {"7:5,1,1,2:4", 10, {{1, 7}}},       // reversed, repeated, out of order
      {"8:*", 5, {{5, 5}}},                // the high end lowered to the largest number
      {"1:3,5", 10, {{1, 3}, {5, 5}}},     // a gap
      {"9,1,3", 10, {{1, 1}, {3, 3}, {9, 9}}},
      {"20:30", 5, {}},                    // wholly above the largest number: holds nothing
      {"1:*,20:30", 5, {{1, 5}}},          // ... beside a run that holds something
      {"20", 5, {}},
      {"x", 5, {}},
      {"18446744073709551615:1", 18446744073709551615u, {{1, 18446744073709551615u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.text << " max " << c.max);
    EXPECT_EQ(NewConditionGenerator(ctx, c.text, c.max, false).Runs(), c.want);
  }
}

TEST_F(SeqSetTest, Membership) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::vector<uint64_t> in;
    std::vector<uint64_t> out;
  };
  const std::vector<Case> cases = {
      {"1,3:5,*", 10, {1, 3, 4, 5, 10}, {0, 2, 6, 9, 11}},
      {"8:*", 5, {5}, {4, 6, 8}},
      {"20:30", 5, {}, {5, 20, 25, 30}},
      {"*", 0, {}, {0, 1}},
      {"1,,x,3", 9, {1, 3}, {2}},
      {"1:2:3", 9, {}, {1, 2, 3}},
      {"9:7,2", 9, {2, 7, 8, 9}, {1, 3, 6}},
      // A 0 as a low end is the smallest number, and a later element does not take its place.
      {"1,3:0,*", 10, {0, 1, 2, 3, 10}, {4, 9}},
      {"0,5", 10, {0, 5}, {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.text << " max " << c.max);
    const Set set = Parse(ctx, c.text, c.max);
    for (auto n : c.in) EXPECT_TRUE(set.Contains(n)) << n;
    for (auto n : c.out) EXPECT_FALSE(set.Contains(n)) << n;
  }
  const Set set = Parse(ctx, "9:7,2,20:30", 9);
  EXPECT_EQ(set.Nums, (std::vector<uint64_t>{2}));
  EXPECT_EQ(set.Ranges, (std::vector<Range>{{7, 9}, {20, 9}}));
  EXPECT_EQ(set.Min, 2u);
  EXPECT_EQ(set.Max, 9u);
}

TEST_F(SeqSetTest, IDs2SetCompactsAndReadsBack) {
  struct Case {
    std::vector<uint64_t> ids;
    std::string_view text;
  };
  for (const Case& c : std::vector<Case>{
           {{7, 3, 4, 5, 9, 3}, "3:5,7,9"},
           {{}, ""},
           {{42}, "42"},
           {{1, 2, 3}, "1:3"},
           {{3, 2, 1, 1, 2}, "1:3"},
           {{1, 3, 5}, "1,3,5"},
           {{10, 11, 1, 12, 2}, "1:2,10:12"},
           {{18446744073709551615ull, 18446744073709551614ull}, "18446744073709551614:18446744073709551615"},
       }) {
    EXPECT_EQ(IDs2Set(c.ids), c.text);
  }

  // Random lists with repeats, gaps and single UIDs read back as exactly their UIDs.
  std::mt19937_64 rng(50);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> ids(rng() % 40 + 1);
    const uint64_t span = rng() % 2 ? 20 : 200;
    for (auto& id : ids) id = rng() % span + 1;
    const std::string text = IDs2Set(ids);
    std::set<uint64_t> want(ids.begin(), ids.end());
    const Set parsed = Parse(ctx, text, *want.rbegin());
    std::set<uint64_t> got(parsed.Nums.begin(), parsed.Nums.end());
    for (const Range& r : parsed.Ranges) {
      ASSERT_LT(r.Low, r.High) << text;
      for (uint64_t n = r.Low; n <= r.High; ++n) got.insert(n);
    }
    EXPECT_EQ(got, want) << text;
    // Compact: no UID is named twice.
    size_t named = parsed.Nums.size();
    for (const Range& r : parsed.Ranges) named += r.High - r.Low + 1;
    EXPECT_EQ(named, want.size()) << text;
  }
  EXPECT_TRUE(logged.empty());
}

// What a client may send as a set: RFC 3501's sequence-set, whose numbers are nz-numbers.
TEST(Validate, TheSequenceSetGrammar) {
  for (std::string_view ok : {"1", "*", "1:*", "*:1", "1,3:5,*", "5:2", "18446744073709551615", "10,20:30,7"}) {
    EXPECT_TRUE(Validate(ok)) << ok;
  }
  for (std::string_view bad : {"", " ", "a", "-1", "1.5", "0", "0:5", "1:0", "2,0", "01", "1,,3", ",1", "1,", "1:",
                               ":1", "1:2:3", "**", "1 ", " 1", "+1", "18446744073709551616", "1;2", "\xd9\xa1"}) {
    auto st = Validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(Is(st.error(), ErrInvalidSet)) << bad;
    EXPECT_EQ(st.error().Message().substr(0, 19), "invalid message set") << bad;
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::seqset
