/*
 * Tests the operators with tables of operand pairs and the value or full error text wanted, run by
 * checkBinary through the token tables, so that a token wired to the wrong function fails as well.
 * Further tests call the evaluations directly to look at long repeats, at sharing between operands
 * and results, and at integer arithmetic against a 128-bit reference. Want tells the two outcomes
 * apart, and show renders values for failure messages and for before-and-after comparisons.
 */
#include "internal/common/littlelang/littlelang/interpreter/operators.hpp"

#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace vesk::common::littlelang::littlelang::interpreter {
namespace {

using tokenizer::Position;
using tokenizer::Token;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Instances behave alike and share the name "f", so the only thing that can tell two of them apart
// is their identity.
class namedFunction final : public functionType {
public:
  Result<Value> call(Interpreter*, Position, std::span<const Value>) override { return Value(); }
  std::string name() const override { return "f"; }
};

// A short rendering of a value for test messages and comparisons of results.
std::string show(const Value& v) {
  if (v.IsNil()) return "nil";
  if (const bool* b = v.Bool()) return *b ? "true" : "false";
  if (const int64_t* i = v.Int()) return std::to_string(*i);
  if (const std::string* s = v.Str()) return "\"" + *s + "\"";
  if (const List* l = v.ListOf()) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + show((*l)[i]);
    return out + "]";
  }
  // The iteration order of an unordered_map is unspecified, so a rendering of the entries would
  // not be stable; only the size is shown. Two different maps of one size therefore look the same
  // in a message.
  if (v.MapOf()) return "{map of " + std::to_string(v.MapOf()->size()) + "}";
  return "<func>";
}

// What an operator must give: a value, or the whole text of the error it raises.
struct Want {
  // Takes whatever a Value can be built from, so a case can end in a plain bool, int or list. A
  // string literal fits this template and the const char* constructor equally well, and the
  // non-template one wins, which is why a bare literal in a case means an error text.
  template <typename T>
    requires std::constructible_from<Value, T>
  Want(T v) : value(Value(std::move(v))) {}
  Want(const char* e) : error(e) {}  // a C string is the error text; Want::Str for a str value
  static Want Str(std::string s) { return Want(Value(std::move(s))); }
  // When this is set, success is wanted and the error text is ignored; when it is empty, the
  // operator must fail with exactly that text.
  std::optional<Value> value;
  std::string error;
};

struct BinaryCase {
  Value l, r;
  Want want;
};

// Runs the cases through the table entry for `op`; at() throws if the token has no entry. The
// position is fixed at 3:7, which is why the expected error texts contain "at 3:7".
void checkBinary(Token op, const std::vector<BinaryCase>& cases) {
  const auto fn = binaryEvalFuncs.at(op);
  const Position pos{3, 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.l) + " op" + std::to_string(static_cast<int>(op)) + " " + show(c.r));
    auto got = fn(pos, c.l, c.r);
    if (c.want.value) {
      // A failed ASSERT leaves this function, so the cases after it are not run; the EXPECT checks
      // below let the loop go on.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(valuesEqual(*got, *c.want.value)) << show(*got);
      EXPECT_EQ(got->v.index(), c.want.value->v.index());
    } else {
      ASSERT_FALSE(got) << show(*got);
      EXPECT_EQ(got.error().Message(), c.want.error);
    }
  }
}

// A new container is made by each call, so two calls with the same items give values that are
// equal by content but not shared.
Value list(List items) { return NewList(std::move(items)); }
Value map(Map items) { return NewMap(std::move(items)); }

const char* kCompare =
    "type error at 3:7: comparison requires two ints or two strs (or lists of ints or strs)";

// Equality is checked across kinds, at the nesting of lists and maps, and on functions, where f
// and g differ although they behave the same.
TEST(OperatorsTest, Equal) {
  auto f = std::make_shared<namedFunction>();
  auto g = std::make_shared<namedFunction>();
  const std::vector<BinaryCase> cases = {
      {Value(), Value(), true},
      {Value(), 0, false},
      {0, Value(), false},
      {1, "1", false},
      {"1", 1, false},
      {true, 1, false},
      {false, false, true},
      {"a\xFF", "a\xFF", true},
      {kMin, kMin, true},
      {list({1, "x", list({})}), list({1, "x", list({})}), true},
      {list({1, 2}), list({1, 2, 3}), false},
      {list({1, 2}), list({2, 1}), false},
      {map({{"a", Value()}}), map({{"b", Value()}}), true},  // the absent key reads as nil
      {map({{"a", 1}}), map({{"b", 1}}), false},
      {map({{"a", list({1})}}), map({{"a", list({1})}}), true},
      {map({}), list({}), false},
      {Value(f), Value(f), true},
      {Value(f), Value(g), false},
  };
  checkBinary(Token::EQUAL, cases);
  std::vector<BinaryCase> negated;
  // The same pairs serve for NOTEQUAL with the wanted bool flipped. Reading want.value without a
  // test relies on the cases above wanting no error, as equality does not raise.
  for (const auto& c : cases) negated.push_back({c.l, c.r, Value(!*c.want.value->Bool())});
  checkBinary(Token::NOTEQUAL, negated);
}

TEST(OperatorsTest, Comparisons) {
  // less: l < r; greater: l > r, that is r < l. Neither: the pair is equal under the ordering.
  enum Order { Less, Greater, Same, Raises };
  struct Case {
    Value l, r;
    Order order;
  };
  const Case cases[] = {
      {1, 2, Less},
      {2, 1, Greater},
      {-5, -5, Same},
      {kMin, kMax, Less},
      {"a", "b", Less},
      {"ab", "a", Greater},
      {"\x7F", "\x80", Less},  // bytes compare unsigned
      {"", "", Same},
      {list({2}), list({2, 0}), Less},  // the left runs out first
      {list({3}), list({2, 0}), Greater},
      {list({2, 0}), list({2, 0}), Same},
      {list({}), list({}), Same},
      {list({list({1})}), list({list({1, 0})}), Less},
      {list({1, "a"}), list({1, 2}), Raises},  // first unequal pair: str and int
      {list({true}), list({false}), Raises},
      {list({1, true}), list({2, false}), Less},  // decided before the bools
      {list({true}), list({true, 1}), Less},     // equal bools are passed by Equal
      {1, "1", Raises},
      {Value(), Value(), Raises},
      {true, false, Raises},
      {map({}), map({}), Raises},
  };
  // One table of orderings is expanded into four case lists, so the operators cannot drift apart:
  // a pair marked Less must give true, false, true, false for <, >, <= and >=.
  std::vector<BinaryCase> lt, gt, lte, gte;
  for (const auto& c : cases) {
    if (c.order == Raises) {
      // A raising pair must give the same text for all four operators, including those that swap
      // their operands before comparing.
      for (auto* v : {&lt, &gt, &lte, &gte}) v->push_back({c.l, c.r, kCompare});
      continue;
    }
    lt.push_back({c.l, c.r, c.order == Less});
    gt.push_back({c.l, c.r, c.order == Greater});
    // "Less or equal" is wanted whenever the pair is not Greater, so Same gives true here and in
    // gte.
    lte.push_back({c.l, c.r, c.order != Greater});
    gte.push_back({c.l, c.r, c.order != Less});
  }
  checkBinary(Token::LT, lt);
  checkBinary(Token::GT, gt);
  checkBinary(Token::LTE, lte);
  checkBinary(Token::GTE, gte);
}

TEST(OperatorsTest, Plus) {
  // The int cases cross both ends of the range: the largest int plus 1 wraps to the smallest, and
  // the smallest plus -1 wraps back. In the map case "b" is in both operands and takes the right
  // one's 3.
  checkBinary(Token::PLUS, {
                               {2, 3, 5},
                               {kMax, 1, kMin},
                               {kMin, -1, kMax},
                               {"ab", "", Want::Str("ab")},
                               {"a", "b", Want::Str("ab")},
                               {list({1}), list({"x", list({})}), list({1, "x", list({})})},
                               {list({}), list({}), list({})},
                               {map({{"a", 1}, {"b", 2}}), map({{"b", 3}, {"c", 4}}),
                                map({{"a", 1}, {"b", 3}, {"c", 4}})},
                               {1, "1", "type error at 3:7: + requires two ints, strs, lists, or maps"},
                               {list({}), map({}), "type error at 3:7: + requires two ints, strs, lists, or maps"},
                               {Value(), Value(), "type error at 3:7: + requires two ints, strs, lists, or maps"},
                           });
}

TEST(OperatorsTest, MinusDivideModulo) {
  checkBinary(Token::MINUS, {
                                {2, 3, -1},
                                {kMin, 1, kMax},
                                {kMax, -1, kMin},
                                {"a", 1, "type error at 3:7: - requires two ints"},
                                {1, true, "type error at 3:7: - requires two ints"},
                            });
  // Quotients are truncated toward zero, so 7 / -2 and -7 / 2 both give -3. "6" / 0 pins the order
  // of the checks: the type error comes before the division by zero.
  checkBinary(Token::DIVIDE, {
                                 {7, -2, -3},
                                 {-7, 2, -3},
                                 {7, 2, 3},
                                 {kMin, -1, kMin},
                                 {kMax, -1, -kMax},
                                 {0, -1, 0},
                                 {1, 0, "value error at 3:7: can't divide by zero"},
                                 {kMin, 0, "value error at 3:7: can't divide by zero"},
                                 {"6", 2, "type error at 3:7: / requires two ints"},
                                 {"6", 0, "type error at 3:7: / requires two ints"},
                             });
  // The remainder has the sign of the left operand: 7 % -2 is 1 and -7 % 2 is -1. The smallest int
  // is -kMax - 1, so its remainder by kMax is -1.
  checkBinary(Token::MODULO, {
                                 {7, -2, 1},
                                 {-7, 2, -1},
                                 {-7, -2, -1},
                                 {kMin, -1, 0},
                                 {5, -1, 0},
                                 {kMin, kMax, -1},
                                 {1, 0, "value error at 3:7: can't divide by zero"},
                                 {list({}), 2, "type error at 3:7: % requires two ints"},
                             });
}

TEST(OperatorsTest, Times) {
  const char* typeErr = "type error at 3:7: * requires two ints or a str or list and an int";
  // Repeats are accepted with the count on either side. The empty str and the empty list are
  // paired with kMax to show that a repeat of nothing returns at once, and kMax * 2 is 2^64 - 2,
  // which wraps to -2.
  checkBinary(Token::TIMES,
              {
                  {6, 7, 42},
                  {kMax, 2, -2},
                  {kMin, -1, kMin},
                  {"ab", 3, Want::Str("ababab")},
                  {2, "ab", Want::Str("abab")},
                  {"ab", 0, Want::Str("")},
                  {"", kMax, Want::Str("")},
                  {-1, "ab", "value error at 3:7: can't multiply string by a negative number"},
                  {"ab", kMin, "value error at 3:7: can't multiply string by a negative number"},
                  {list({1, "x"}), 2, list({1, "x", 1, "x"})},
                  {2, list({1}), list({1, 1})},
                  {list({1}), 0, list({})},
                  {list({}), kMax, list({})},
                  {-1, list({1}), "value error at 3:7: can't multiply list by a negative number"},
                  {list({1}), -1, "value error at 3:7: can't multiply list by a negative number"},
                  {"ab", "c", typeErr},
                  {list({}), list({}), typeErr},
                  {map({}), 2, typeErr},
                  {true, 2, typeErr},
              });
}

// Refusal has to come from arithmetic on sizes, before anything is built; otherwise these counts
// would exhaust memory or run for ages. The bounds are tested from both sides: a one-byte str
// repeated maxRepeatResult times is made, and one repeat more is refused.
TEST(OperatorsTest, HugeRepeatsFailAtOnce) {
  const char* tooLarge = "value error at 3:7: * result too large";
  const std::string limit(maxRepeatResult, 'x');
  checkBinary(Token::TIMES, {
                                {"ab", kMax, tooLarge},
                                {kMax, "a", tooLarge},
                                {"ab", int64_t{1} << 62, tooLarge},  // 2 * 2^62 overflows int64_t
                                {list({1, 2}), kMax, tooLarge},
                                {list({1}), static_cast<int64_t>(maxRepeatResult) + 1, tooLarge},
                                // A list is bounded by its slots' bytes, not by its length.
                                {list({1}), static_cast<int64_t>(maxRepeatListLength) + 1, tooLarge},
                                {list({1, 2}), static_cast<int64_t>(maxRepeatListLength / 2) + 1, tooLarge},
                                // Each copy duplicates the list's strs: 1 MiB of str a million times.
                                {list({std::string(1 << 20, 'x')}), int64_t{1} << 20, tooLarge},
                                {"x", static_cast<int64_t>(maxRepeatResult) + 1, tooLarge},
                                {"x", static_cast<int64_t>(maxRepeatResult), Want::Str(limit)},
                            });
}

// A str repeat is built by doubling: counts that are and are not powers of two.
TEST(OperatorsTest, AStrRepeatIsTheStrCountTimesOver) {
  // The counts end the doubling in different ways. For 8 the doubling lands exactly on 24 bytes
  // and nothing is left to append. For 1000 it stops at 1536 of 3000 bytes and appends 1464. For
  // 1025 it reaches 3072 of 3075 and appends a single "abc".
  for (const int64_t count : {1, 2, 5, 8, 1000, 1025}) {
    std::string want;
    for (int64_t i = 0; i < count; ++i) want += "abc";
    auto res = evalTimes({3, 7}, Value(std::string("abc")), Value(count));
    ASSERT_TRUE(res) << count;
    EXPECT_EQ(*res->Str(), want) << count;
  }
}

// The counterpart of the refusal at maxRepeatListLength + 1: the highest count allowed for a
// one-int list must still succeed, so a limit that is off by one shows in one of the two tests.
TEST(OperatorsTest, AListRepeatedToItsBoundIsMade) {
  auto res = evalTimes({3, 7}, list({1}), static_cast<int64_t>(maxRepeatListLength));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->ListOf()->size(), maxRepeatListLength);
}

TEST(OperatorsTest, In) {
  // The empty str is found in any str, the empty one included. Nil in an empty list is plain false
  // rather than an error, since a list takes any kind on the left, while a str or map demands a
  // str there. A map key holding nil counts as present.
  checkBinary(Token::IN, {
                             {"", "abc", true},
                             {"", "", true},
                             {"bc", "abc", true},
                             {"cb", "abc", false},
                             {1, "1", "type error at 3:7: in str requires str on left side"},
                             {2, list({1, 2}), true},
                             {"2", list({1, 2}), false},
                             {list({1}), list({list({1})}), true},
                             {Value(), list({}), false},
                             {"a", map({{"a", Value()}}), true},
                             {"b", map({{"a", 1}}), false},
                             {1, map({{"1", 1}}), "type error at 3:7: in map requires str on left side"},
                             {"a", Value(), "type error at 3:7: in requires str, list, or map on right side"},
                             {"a", 1, "type error at 3:7: in requires str, list, or map on right side"},
                             {"a", true, "type error at 3:7: in requires str, list, or map on right side"},
                         });
}

// These calls use the position 12:1, so an error text that did not take its position from the
// argument would fail here.
TEST(OperatorsTest, Unary) {
  const auto notFn = unaryEvalFuncs.at(Token::NOT);
  const auto neg = unaryEvalFuncs.at(Token::MINUS);
  const Position pos{12, 1};
  EXPECT_EQ(*notFn(pos, true)->Bool(), false);
  EXPECT_EQ(*notFn(pos, false)->Bool(), true);
  // Only a real bool can be negated: nil, 0, the str "true" and an empty list all raise instead of
  // being read as true or false.
  for (const Value& v : {Value(), Value(0), Value("true"), list({})}) {
    EXPECT_EQ(notFn(pos, v).error().Message(), "type error at 12:1: not requires a bool") << show(v);
  }
  EXPECT_EQ(*neg(pos, 5)->Int(), -5);
  // The smallest int has no positive counterpart in 64 bits, so its negation wraps to itself.
  EXPECT_EQ(*neg(pos, kMin)->Int(), kMin);
  EXPECT_EQ(*neg(pos, kMax)->Int(), -kMax);
  for (const Value& v : {Value(), Value(true), Value("1"), list({1})}) {
    EXPECT_EQ(neg(pos, v).error().Message(), "type error at 12:1: unary - requires an int") << show(v);
  }
}

// Looks at the error object rather than only at its text: the kind must match one of AsTypeError
// and AsValueError and give null for the other, and Msg holds the text without the kind and
// position that Message() puts in front.
TEST(OperatorsTest, ErrorsCarryKindAndPosition) {
  auto err = binaryEvalFuncs.at(Token::PLUS)(Position{3, 7}, 1, "x").error();
  const TypeError* te = AsTypeError(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(AsValueError(err), nullptr);
  EXPECT_EQ(te->Msg, "+ requires two ints, strs, lists, or maps");
  EXPECT_EQ(te->Position(), (Position{3, 7}));
  EXPECT_EQ(err.Message(), "type error at 3:7: + requires two ints, strs, lists, or maps");

  err = binaryEvalFuncs.at(Token::DIVIDE)(Position{1, 20}, 1, 0).error();
  const ValueError* ve = AsValueError(err);
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(AsTypeError(err), nullptr);
  EXPECT_EQ(ve->Position(), (Position{1, 20}));
  EXPECT_EQ(ve->Msg, "can't divide by zero");
}

TEST(OperatorsTest, TablesHoldExactlyTheOperators) {
  // The size and the membership checks work together: twelve entries, with these twelve tokens all
  // present, leave no room for another. Adding an operator means changing both.
  EXPECT_EQ(binaryEvalFuncs.size(), 12u);
  for (Token t : {Token::PLUS, Token::MINUS, Token::TIMES, Token::DIVIDE, Token::MODULO,
                  Token::EQUAL, Token::NOTEQUAL, Token::LT, Token::GT, Token::LTE, Token::GTE,
                  Token::IN}) {
    EXPECT_TRUE(binaryEvalFuncs.contains(t)) << static_cast<int>(t);
  }
  EXPECT_EQ(unaryEvalFuncs.size(), 2u);
  EXPECT_TRUE(unaryEvalFuncs.contains(Token::NOT));
  EXPECT_TRUE(unaryEvalFuncs.contains(Token::MINUS));
  // Pins the numbers of three tokens, so inserting or reordering enumerators before them fails
  // here.
  EXPECT_EQ(static_cast<int>(Token::EOF_), 1);
  EXPECT_EQ(static_cast<int>(Token::EQUAL), 19);
  EXPECT_EQ(static_cast<int>(Token::STR), 39);
}

// The result of a sum or repeat is a new container: neither operand changes, also when the
// result is changed afterwards.
TEST(OperatorsTest, SumsAndRepeatsLeaveOperandsAlone) {
  const Position pos{1, 1};
  Value a = list({1, 2});
  Value b = list({3});
  Value sum = *evalPlus(pos, a, b);
  // Growing the sum and overwriting its first element would show in `a` or `b` if the result
  // shared their storage.
  sum.ListOf()->push_back(4);
  (*sum.ListOf())[0] = 9;
  EXPECT_EQ(show(a), "[1, 2]");
  EXPECT_EQ(show(b), "[3]");
  EXPECT_EQ(show(sum), "[9, 2, 3, 4]");

  Value rep = *evalTimes(pos, a, 2);
  rep.ListOf()->push_back(5);
  EXPECT_EQ(show(a), "[1, 2]");
  EXPECT_EQ(show(rep), "[1, 2, 1, 2, 5]");

  // Elements are values: a nested list stays shared between operand and result, as copies of a
  // list value always are.
  Value inner = list({1});
  // `outer` holds a copy of the value `inner`, and that copy points to the same list. Both slots
  // of `twice` point to it as well, so a push through the first slot is visible in `inner`.
  Value outer = list({inner});
  Value twice = *evalTimes(pos, 2, outer);
  (*twice.ListOf())[0].ListOf()->push_back(2);
  EXPECT_EQ(show(inner), "[1, 2]");

  Value m1 = map({{"a", 1}, {"b", 2}});
  Value m2 = map({{"b", 3}});
  Value msum = *evalPlus(pos, m1, m2);
  (*msum.MapOf())["z"] = 0;
  EXPECT_EQ(m1.MapOf()->size(), 2u);
  // The sum gives "b" the value 3, so finding 2 here proves that the merge wrote to a copy and not
  // into the left operand.
  EXPECT_EQ(*m1.MapOf()->at("b").Int(), 2);
  EXPECT_EQ(m2.MapOf()->size(), 1u);
  EXPECT_EQ(*msum.MapOf()->at("b").Int(), 3);
  EXPECT_EQ(msum.MapOf()->size(), 3u);
}

// Integer arithmetic against a 128-bit reference truncated to 64 bits, with truncating division.
TEST(OperatorsTest, IntegerArithmeticMatchesWideReference) {
  const int64_t extremes[] = {kMin, kMin + 1, -2, -1, 0, 1, 2, kMax - 1, kMax};
  // The seed is fixed and the generator's sequence is defined by the standard, so a failing pair
  // comes up again on the next run.
  std::mt19937_64 rng(20261217);
  // About a quarter of the picks are extremes, a quarter lie in -100 to 100, and half span all 64
  // bits. Small numbers matter because full-range ones would hardly ever give a zero divisor or a
  // product that fits.
  auto pick = [&]() -> int64_t {
    switch (rng() % 4) {
      case 0: return extremes[rng() % std::size(extremes)];
      case 1: return static_cast<int64_t>(rng() % 201) - 100;
      default: return static_cast<int64_t>(rng());
    }
  };
  // Keeps the low 64 bits, which is the wrap-around the operators promise: 2^63, the wide result
  // of negating kMin, becomes kMin again.
  auto wrap = [](__int128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); };
  const Position pos{1, 1};
  int failures = 0;
  // The loop ends once ten mismatches are counted, so a broken operator does not flood the log.
  // Only expectInt counts; the checks for a zero divisor do not.
  for (int i = 0; i < 100000 && failures < 10; ++i) {
    // The first 81 rounds walk through all pairs of the nine extremes, i / 9 choosing the left and
    // i % 9 the right: round 10 takes kMin + 1 for both. Random picks follow.
    const int64_t a = i < 81 ? extremes[i / 9] : pick();
    const int64_t b = i < 81 ? extremes[i % 9] : pick();
    // Widening comes before the arithmetic, so the reference cannot overflow: the largest product
    // in size, kMin * kMin, is 2^126.
    const __int128 wa = a, wb = b;
    auto expectInt = [&](const char* what, const Result<Value>& got, int64_t want) {
      if (got && got->Int() && *got->Int() == want) return;
      ++failures;
      ADD_FAILURE() << a << " " << what << " " << b << ": want " << want << ", got "
                    << (got ? show(*got) : got.error().Message());
    };
    expectInt("+", evalPlus(pos, a, b), wrap(wa + wb));
    expectInt("-", evalMinus(pos, a, b), wrap(wa - wb));
    expectInt("*", evalTimes(pos, a, b), wrap(wa * wb));
    expectInt("neg", evalNegative(pos, a), wrap(-wa));
    if (b == 0) {
      EXPECT_EQ(evalDivide(pos, a, b).error().Message(), "value error at 1:1: can't divide by zero");
      EXPECT_EQ(evalModulo(pos, a, b).error().Message(), "value error at 1:1: can't divide by zero");
      // The wide division below would be undefined for a zero divisor, so the round has to end
      // here once both error texts are checked.
      continue;
    }
    // kMin / -1 is 2^63 in 128 bits and wraps to kMin, so the reference also covers the divisor
    // that evalDivide and evalModulo handle apart.
    expectInt("/", evalDivide(pos, a, b), wrap(wa / wb));
    expectInt("%", evalModulo(pos, a, b), wrap(wa % wb));
  }
}

}  // namespace
}  // namespace vesk::common::littlelang::littlelang::interpreter
