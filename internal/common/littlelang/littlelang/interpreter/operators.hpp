// The operator core: the evaluation of every binary and unary operator, and the two tables that
// map an operator token to its evaluation. Tables are filled before main and read-only after.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "internal/common/littlelang/littlelang/interpreter/errors.hpp"
#include "internal/common/littlelang/littlelang/interpreter/value.hpp"

namespace vesk::common::littlelang::littlelang::interpreter {

using binaryEvalFunc = Result<Value> (*)(tokenizer::Position pos, const Value& l, const Value& r);
using unaryEvalFunc = Result<Value> (*)(tokenizer::Position pos, const Value& v);

// PLUS MINUS TIMES DIVIDE MODULO EQUAL NOTEQUAL LT GT LTE GTE IN.
extern const std::unordered_map<tokenizer::Token, binaryEvalFunc> binaryEvalFuncs;
// NOT and MINUS (negation).
extern const std::unordered_map<tokenizer::Token, unaryEvalFunc> unaryEvalFuncs;

// The most bytes of a repeated str, and of a repeated list's copies (a slot of sizeof(Value) per
// element and the bytes of each str element, which every copy duplicates); a larger result
// raises the value error "* result too large" instead of exhausting memory.
inline constexpr size_t maxRepeatResult = size_t{64} << 20;
// The most elements of a repeated list of values that hold no str.
inline constexpr size_t maxRepeatListLength = maxRepeatResult / sizeof(Value);

// Equality of any two values; never raises. Lists and maps compare element by element, functions
// by identity, values of different kinds are unequal.
bool valuesEqual(const Value& l, const Value& r);

// Less of two ints, two strs (byte-wise) or two lists (element-wise, a shorter prefix is less);
// any other pair raises the comparison type error.
Result<bool> valuesLess(tokenizer::Position pos, const Value& l, const Value& r);

// The evaluations behind the tables. Integer arithmetic wraps around in two's complement.
Result<Value> evalPlus(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalMinus(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalTimes(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalDivide(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalModulo(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalIn(tokenizer::Position pos, const Value& l, const Value& r);
Result<Value> evalNot(tokenizer::Position pos, const Value& v);
Result<Value> evalNegative(tokenizer::Position pos, const Value& v);

}  // namespace vesk::common::littlelang::littlelang::interpreter
