/*
 * Checks the text and the parameter list that statements end up with, without a database. The
 * static assertions hold at compile time that run-time strings do not turn into SQL text; the
 * tests then build fragments and statements and compare the rendered quoting, the placeholder
 * numbers and the order of the values.
 */
#include "internal/common/dbi/gq/gq.hpp"

#include <type_traits>

#include <gtest/gtest.h>

namespace vesk::common::dbi::gq {
namespace {

// Only literals of the program become statement text.
static_assert(!std::is_convertible_v<std::string, Lit>);
// Lit takes an array, whose length is part of its type, so a bare pointer does not convert even
// when it points at a literal.
static_assert(!std::is_convertible_v<const char*, Lit>);
static_assert(!std::is_convertible_v<std::string_view, Lit>);
static_assert(!std::is_convertible_v<std::string, Frag>);
static_assert(!std::is_convertible_v<std::string, Name>);
// Asks for constructible rather than convertible, which rules out an explicit Sql(text) as well.
static_assert(!std::is_constructible_v<Sql, std::string>);

constexpr Table Users{"users", "u"};
constexpr Table Plain{"emails"};

std::vector<std::string> values(const Stmt& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Params()) out.push_back(p.IsNull() ? "NULL" : p.Value());
  return out;
}

TEST(GqTest, IdentifiersRenderQuoted) {
  EXPECT_EQ(Users.Render().Text(), R"("users" AS "u")");
  EXPECT_EQ(Plain.Render().Text(), R"("emails")");
  EXPECT_EQ(Users.Column("display_name").Render().Text(), R"("u"."display_name")");
  EXPECT_EQ(Plain.Column("email").Render().Text(), R"("emails"."email")");
  EXPECT_EQ(Col("id").Render().Text(), R"("id")");
  EXPECT_EQ(fmt::format("SELECT {} FROM {} WHERE {} = $1", Users.Column("id"), Users, Sql("true")),
            R"(SELECT "u"."id" FROM "users" AS "u" WHERE true = $1)");
}

TEST(GqTest, ArgsAreNumberedInOrderAcrossFragments) {
  // Two values go into this fragment, 5 and then "x", and neither has a number yet.
  Frag cond(Users.Column("quota"));
  cond << " > ";
  cond.Arg(5) << " AND " << Users.Column("display_name") << " <> ";
  cond.Arg("x");

  Stmt s("SELECT 1 FROM ");
  s << Users << " WHERE " << Users.Column("id") << " = ";
  // "id-1" is bound before the fragment is added and takes $1, so the fragment's values become $2
  // and $3 and the limit $4.
  s.Arg("id-1") << " AND " << cond << " LIMIT ";
  s.Arg(10);
  EXPECT_EQ(s.Text(),
            R"(SELECT 1 FROM "users" AS "u" WHERE "u"."id" = $1 AND "u"."quota" > $2 AND )"
            R"("u"."display_name" <> $3 LIMIT $4)");
  EXPECT_EQ(values(s), (std::vector<std::string>{"id-1", "5", "x", "10"}));

  // The same fragment added twice binds its values twice, each time with new numbers.
  Stmt twice;
  twice << cond << " OR " << cond;
  EXPECT_EQ(twice.Text(),
            R"("u"."quota" > $1 AND "u"."display_name" <> $2 OR "u"."quota" > $3 AND "u"."display_name" <> $4)");
  EXPECT_EQ(values(twice), (std::vector<std::string>{"5", "x", "5", "x"}));

  Stmt manyRows("VALUES ");
  // Twelve rows take the numbering past one digit: i = 9 is bound as $10.
  for (int i = 0; i < 12; ++i) {
    if (i > 0) manyRows << ", ";
    manyRows << "(";
    manyRows.Arg(i) << ")";
  }
  EXPECT_TRUE(manyRows.Text().ends_with("($10), ($11), ($12)")) << manyRows.Text();
  EXPECT_EQ(manyRows.Params().size(), 12u);
}

TEST(GqTest, RunTimeIdentifiersAreCheckedAndQuoted) {
  // 48 bytes, within the limit of 63. A name that starts with a digit is an identifier in
  // PostgreSQL only inside double quotes.
  auto table = Ident::Checked("0123456789abcdef0123456789abcdef01234567_message");
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->Text(), R"("0123456789abcdef0123456789abcdef01234567_message")");
  // The last name has 64 digits, one more than allowed.
  for (std::string_view bad : {"", "a\"b", "x y", "t;drop table t", "a-b", "ä",
                               "0123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_FALSE(Ident::Checked(bad)) << bad;
  }

  Frag cond(*table);
  cond << ".uid > ";
  // Int writes digits into the text and binds nothing, so -7 and 1000 use up no number: 3 is $1
  // and "x" is $2.
  cond.Int(-7) << " and id = ";
  cond.Arg(3);
  Stmt s("delete from ");
  s << *table << " where " << cond << " limit ";
  s.Int(1000) << " offset ";
  s.Arg("x");
  EXPECT_EQ(s.Text(), R"(delete from "0123456789abcdef0123456789abcdef01234567_message" where )"
                      R"("0123456789abcdef0123456789abcdef01234567_message".uid > -7 and id = $1 limit 1000 offset $2)");
  EXPECT_EQ(values(s), (std::vector<std::string>{"3", "x"}));
  EXPECT_EQ(fmt::format("{}", *table), table->Text());
}

}  // namespace
}  // namespace vesk::common::dbi::gq
