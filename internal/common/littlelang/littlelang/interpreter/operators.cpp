/*
 * Operators are evaluated by the kinds their operands hold: a matching pair yields a fresh Value,
 * any other pair an error that carries the given position, and the two token tables at the end
 * lead to these functions. The four orderings all come down to valuesLess, which uses valuesEqual
 * to find the first differing list element; != and membership in a list use valuesEqual too. Kinds
 * are checked before contents, so a type error wins over a value error. Operands are not written
 * to, but lists and maps nested in them are shared with the result.
 */
#include "internal/common/littlelang/littlelang/interpreter/operators.hpp"

#include <string_view>

namespace vesk::common::littlelang::littlelang::interpreter {

using tokenizer::Position;
using tokenizer::Token;

namespace {

// Signed overflow is undefined in C++: wrap through uint64_t, whose conversion back is modular.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  // The low 64 bits of a product are the same for signed and unsigned factors, so negative
  // operands come out right too: the largest int times 2 is 2^64 - 2, which converts back to -2.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t wrapNeg(int64_t a) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(a)); }

struct intPair {
  int64_t l, r;
};

// Both operands as ints, or the type error "<sign> requires two ints".
Result<intPair> twoInts(Position pos, std::string_view sign, const Value& l, const Value& r) {
  const int64_t* a = l.Int();
  const int64_t* b = r.Int();
  // A bool does not count as an int, since Int() answers only for the int64_t alternative: 1 -
  // true fails here.
  if (!a || !b) return Fail(NewTypeError(pos, std::string(sign) + " requires two ints"));
  return intPair{*a, *b};
}

// Whether `size` bytes repeated `count` times stay within maxRepeatResult (no overflow either).
bool repeatFits(size_t size, int64_t count) {
  // Dividing the limit, rather than multiplying size by count, is what keeps the test itself from
  // overflowing. For 3 bytes the quotient is 22369621, the highest count let through. The count
  // must not be negative, as the cast would turn it into a huge number; both callers reject that
  // first. A size of 0 fits with any count and must not reach the division.
  return size == 0 || static_cast<uint64_t>(count) <= maxRepeatResult / size;
}

// The bytes one copy of a list's elements takes: a slot each, and the bytes of each str, which
// a copy duplicates (lists, maps and functions inside are shared, not copied).
size_t listCopyBytes(const List& list) {
  size_t bytes = list.size() * sizeof(Value);
  for (const Value& item : list) {
    if (const std::string* s = item.Str()) bytes += s->size();
  }
  return bytes;
}

Result<Value> repeatStr(Position pos, const std::string& s, int64_t count) {
  if (count < 0) return Fail(NewValueError(pos, "can't multiply string by a negative number"));
  if (!repeatFits(s.size(), count)) return Fail(NewValueError(pos, "* result too large"));
  // The product cannot overflow after repeatFits, and an empty str gives 0 however large the count
  // is.
  const size_t total = s.size() * static_cast<size_t>(count);
  std::string out;
  out.reserve(total);
  // Both ways to a total of 0 must leave before the doubling: an empty str would loop forever on 0
  // <= 0, and a count of 0 would make total - out.size() wrap to a huge length.
  if (total == 0) return Value(std::move(out));
  // Doubling what is built so far: a short str repeated millions of times costs a few large
  // copies instead of one append per repeat.
  out = s;
  while (out.size() <= total / 2) out.append(out.data(), out.size());
  // The remainder is a prefix of what is built, and both lengths are multiples of s.size(), so the
  // result ends on a whole copy. "abc" times 5 has a total of 15: out grows 3, 6, 12, stops as 12
  // > 7, and takes 3 more bytes.
  out.append(out.data(), total - out.size());
  return Value(std::move(out));
}

Result<Value> repeatList(Position pos, const List& list, int64_t count) {
  if (count < 0) return Fail(NewValueError(pos, "can't multiply list by a negative number"));
  if (!repeatFits(listCopyBytes(list), count)) return Fail(NewValueError(pos, "* result too large"));
  List out;
  out.reserve(list.size() * static_cast<size_t>(count));
  // An empty list passes repeatFits with any count, so without the emptiness test a count near the
  // int64_t limit would keep this loop spinning over nothing.
  for (int64_t i = 0; i < count && !list.empty(); ++i) out.insert(out.end(), list.begin(), list.end());
  return NewList(std::move(out));
}

Result<Value> evalEqual(Position, const Value& l, const Value& r) { return Value(valuesEqual(l, r)); }

Result<Value> evalNotEqual(Position, const Value& l, const Value& r) {
  return Value(!valuesEqual(l, r));
}

Result<Value> evalLt(Position pos, const Value& l, const Value& r) {
  auto less = valuesLess(pos, l, r);
  if (!less) return Fail(less.error());
  return Value(*less);
}

Result<Value> evalGt(Position pos, const Value& l, const Value& r) { return evalLt(pos, r, l); }

// l <= r is computed as not r < l. The error has to be passed on before the negation, so that a
// pair without an order raises instead of giving a bool.
Result<Value> evalLte(Position pos, const Value& l, const Value& r) {
  auto less = valuesLess(pos, r, l);
  if (!less) return Fail(less.error());
  return Value(!*less);
}

Result<Value> evalGte(Position pos, const Value& l, const Value& r) { return evalLte(pos, r, l); }

}  // namespace

bool valuesEqual(const Value& l, const Value& r) {
  if (l.IsNil()) return r.IsNil();
  // From here on both values hold the same alternative, which is what allows the accessors of r to
  // be dereferenced after testing only those of l. It also makes true and 1 unequal.
  if (l.v.index() != r.v.index()) return false;
  if (const auto* a = l.Int()) return *a == *r.Int();
  if (const auto* a = l.Str()) return *a == *r.Str();
  if (const auto* a = l.Bool()) return *a == *r.Bool();
  if (const List* a = l.ListOf()) {
    const List& b = *r.ListOf();
    if (a->size() != b.size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
      if (!valuesEqual((*a)[i], b[i])) return false;
    }
    return true;
  }
  if (const Map* a = l.MapOf()) {
    const Map& b = *r.MapOf();
    if (a->size() != b.size()) return false;
    static const Value nil;
    for (const auto& [key, value] : *a) {
      const auto it = b.find(key);
      if (!valuesEqual(value, it == b.end() ? nil : it->second)) return false;
    }
    return true;
  }
  return l.Function() == r.Function();
}

Result<bool> valuesLess(Position pos, const Value& l, const Value& r) {
  if (l.Int() && r.Int()) return *l.Int() < *r.Int();
  if (l.Str() && r.Str()) return *l.Str() < *r.Str();  // char_traits<char> compares as unsigned
  if (l.ListOf() && r.ListOf()) {
    const List& a = *l.ListOf();
    const List& b = *r.ListOf();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      // The first unequal pair settles the result, including its error: [1, true] < [2, false] is
      // decided by 1 < 2, while [1, "a"] against [1, 2] raises. Equal pairs are skipped even when
      // their kind has no order, such as two bools.
      if (!valuesEqual(a[i], b[i])) return valuesLess(pos, a[i], b[i]);
    }
    return a.size() < b.size();
  }
  return Fail(NewTypeError(pos, "comparison requires two ints or two strs (or lists of ints or strs)"));
}

Result<Value> evalPlus(Position pos, const Value& l, const Value& r) {
  if (l.Int() && r.Int()) return Value(wrapAdd(*l.Int(), *r.Int()));
  if (l.Str() && r.Str()) return Value(*l.Str() + *r.Str());
  if (l.ListOf() && r.ListOf()) {
    List out;
    out.reserve(l.ListOf()->size() + r.ListOf()->size());
    out.insert(out.end(), l.ListOf()->begin(), l.ListOf()->end());
    out.insert(out.end(), r.ListOf()->begin(), r.ListOf()->end());
    return NewList(std::move(out));
  }
  if (l.MapOf() && r.MapOf()) {
    Map out = *l.MapOf();
    // The right operand wins on a shared key: {"a": 1, "b": 2} + {"b": 3, "c": 4} gives "b" the
    // value 3.
    for (const auto& [key, value] : *r.MapOf()) out.insert_or_assign(key, value);
    return NewMap(std::move(out));
  }
  return Fail(NewTypeError(pos, "+ requires two ints, strs, lists, or maps"));
}

Result<Value> evalMinus(Position pos, const Value& l, const Value& r) {
  auto ints = twoInts(pos, "-", l, r);
  if (!ints) return Fail(ints.error());
  return Value(wrapSub(ints->l, ints->r));
}

Result<Value> evalTimes(Position pos, const Value& l, const Value& r) {
  if (l.Int() && r.Int()) return Value(wrapMul(*l.Int(), *r.Int()));
  if (l.Str() && r.Int()) return repeatStr(pos, *l.Str(), *r.Int());
  if (l.Int() && r.Str()) return repeatStr(pos, *r.Str(), *l.Int());
  if (l.ListOf() && r.Int()) return repeatList(pos, *l.ListOf(), *r.Int());
  if (l.Int() && r.ListOf()) return repeatList(pos, *r.ListOf(), *l.Int());
  return Fail(NewTypeError(pos, "* requires two ints or a str or list and an int"));
}

Result<Value> evalDivide(Position pos, const Value& l, const Value& r) {
  auto ints = twoInts(pos, "/", l, r);
  if (!ints) return Fail(ints.error());
  if (ints->r == 0) return Fail(NewValueError(pos, "can't divide by zero"));
  // The most negative integer divided by -1 overflows (and traps on x86): it gives itself.
  if (ints->r == -1) return Value(wrapNeg(ints->l));
  // Division truncates toward zero, so -7 / 2 is -3.
  return Value(ints->l / ints->r);
}

Result<Value> evalModulo(Position pos, const Value& l, const Value& r) {
  auto ints = twoInts(pos, "%", l, r);
  if (!ints) return Fail(ints.error());
  if (ints->r == 0) return Fail(NewValueError(pos, "can't divide by zero"));
  // The quotient of the most negative int and -1 does not fit, which makes % undefined as well;
  // the remainder by -1 is 0 for any int, so no division is needed.
  if (ints->r == -1) return Value(int64_t{0});
  return Value(ints->l % ints->r);
}

Result<Value> evalIn(Position pos, const Value& l, const Value& r) {
  if (const List* list = r.ListOf()) {
    for (const Value& item : *list) {
      // An item of another kind is merely unequal, so a list of mixed kinds can be searched
      // without raising.
      if (valuesEqual(l, item)) return Value(true);
    }
    return Value(false);
  }
  if (const std::string* s = r.Str()) {
    if (!l.Str()) return Fail(NewTypeError(pos, "in str requires str on left side"));
    return Value(s->find(*l.Str()) != std::string::npos);
  }
  if (const Map* m = r.MapOf()) {
    if (!l.Str()) return Fail(NewTypeError(pos, "in map requires str on left side"));
    // Presence of the key counts, not its value: a key that holds nil is still in the map.
    return Value(m->contains(*l.Str()));
  }
  return Fail(NewTypeError(pos, "in requires str, list, or map on right side"));
}

Result<Value> evalNot(Position pos, const Value& v) {
  if (!v.Bool()) return Fail(NewTypeError(pos, "not requires a bool"));
  return Value(!*v.Bool());
}

Result<Value> evalNegative(Position pos, const Value& v) {
  if (!v.Int()) return Fail(NewTypeError(pos, "unary - requires an int"));
  return Value(wrapNeg(*v.Int()));
}

// MINUS is a key in both tables, so the caller has to pick the table by the number of operands.
const std::unordered_map<Token, binaryEvalFunc> binaryEvalFuncs = {
    {Token::PLUS, evalPlus},       {Token::MINUS, evalMinus},     {Token::TIMES, evalTimes},
    {Token::DIVIDE, evalDivide},   {Token::MODULO, evalModulo},   {Token::EQUAL, evalEqual},
    {Token::NOTEQUAL, evalNotEqual}, {Token::LT, evalLt},         {Token::GT, evalGt},
    {Token::LTE, evalLte},         {Token::GTE, evalGte},         {Token::IN, evalIn},
};

const std::unordered_map<Token, unaryEvalFunc> unaryEvalFuncs = {
    {Token::NOT, evalNot},
    {Token::MINUS, evalNegative},
};

}  // namespace vesk::common::littlelang::littlelang::interpreter
