/*
 * Checks how flag names get their one-character signs, through FlagSign, FlagNames,
 * FlagSignsNames, GetNextSign and FindFlagSign on a folder index opened by the fixture. The tests
 * rely on the six seeded flags holding D, F, P, R, S and T, so new names take the remaining signs
 * in pool order. Rows are also counted by SQL, to show that a lookup or a failed call stored
 * nothing.
 */
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"

#include <thread>

#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::flags {
namespace {

using testfixture::Rows;

class FlagsTest : public testfixture::IndexTest {};

// The rows share one connection and depend on their order: "straße" takes C, then "STRASSE" takes
// E because D is seeded. Simple case mapping never turns "ß" into "ss", so these two are different
// names.
TEST_F(FlagsTest, NamesFindTheirSignInAnyCase) {
  Conn conn = open();
  struct Case {
    std::string_view name, sign;
  };
  // Each row after the first spelling of a keyword finds the sign it took then.
  const Case cases[] = {
      {"\\SEEN", "S"},   {"\\draft", "D"},  {"$forwarded", "P"}, {"$Junk", "A"},
      {"$JUNK", "A"},    {"Важно", "B"},    {"ВАЖНО", "B"},      {"straße", "C"},
      {"STRASSE", "E"},  {"Straße", "C"},   {"ÄRGER", "G"},      {"ärger", "G"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlagSign(ctx, conn, c.name), c.sign) << c.name;
  // Ids 1 to 6 are the seeded flags; each keyword appears once, in its first spelling.
  EXPECT_EQ(rows(conn, "select sign, name from flags where id > 6 order by id"),
            (Rows{{"A", "$Junk"}, {"B", "Важно"}, {"C", "straße"}, {"E", "STRASSE"}, {"G", "ÄRGER"}}));
  EXPECT_EQ(FlagNames(ctx, conn),
            (std::vector<std::string>{"$Forwarded", "$Junk", "STRASSE", "\\Answered", "\\Deleted", "\\Draft",
                                      "\\Flagged", "\\Seen", "straße", "ÄRGER", "Важно"}));
  auto bySign = FlagSignsNames(ctx, conn);
  ASSERT_TRUE(bySign);
  EXPECT_EQ(bySign->size(), 11u);
  EXPECT_EQ(bySign->at("G"), "ÄRGER");
  expectSound(conn);
}

// The pool has 62 signs and the seeds use 6, which leaves 56: one for "Ключ" and 55 for kw1 to
// kw55.
TEST_F(FlagsTest, TheFiftySeventhKeywordFindsNoSign) {
  Conn conn = open();
  ASSERT_EQ(FlagSign(ctx, conn, "Ключ"), "A");
  for (int i = 1; i < 56; ++i) ASSERT_TRUE(FlagSign(ctx, conn, fmt::format("kw{}", i))) << i;
  EXPECT_EQ(rows(conn, "select count(*), count(distinct sign) from flags"), (Rows{{"62", "62"}}));
  auto next = GetNextSign(ctx, conn);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message().substr(0, 26), "no more signs for new flag");
  auto full = FlagSign(ctx, conn, "kw56");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message().substr(0, 26), "no more signs for new flag");
  EXPECT_EQ(rows(conn, "select count(*) from flags"), (Rows{{"62"}}));
  EXPECT_EQ(FlagSign(ctx, conn, "КЛЮЧ"), "A");
  // A full pool stops new names only; kw55 took the last sign, "9".
  EXPECT_EQ(FlagSign(ctx, conn, "KW55"), "9");
  // Looking a name up never takes a sign, also when none is left.
  EXPECT_EQ(FindFlagSign(ctx, conn, "ключ").value(), std::optional<std::string>("A"));
  EXPECT_EQ(FindFlagSign(ctx, conn, "kw56").value(), std::nullopt);
  EXPECT_EQ(rows(conn, "select count(*) from flags"), (Rows{{"62"}}));
  expectSound(conn);
}

// Connections adding keywords at once never give two names one sign.
TEST_F(FlagsTest, ConcurrentConnectionsTakeDistinctSigns) {
  { Conn first = open(); }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      Conn conn = open();
      for (int i = 0; i < 10; ++i) {
        auto sign = FlagSign(ctx, conn, fmt::format("t{}k{}", t, i));
        EXPECT_TRUE(sign) << sign.error().Message();
      }
    });
  }
  // Clearing the vector joins the threads, so the count below sees all 6 + 4 * 10 = 46 rows.
  threads.clear();
  Conn conn = open();
  EXPECT_EQ(rows(conn, "select count(*), count(distinct sign), count(distinct name) from flags"),
            (Rows{{"46", "46", "46"}}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::flags
