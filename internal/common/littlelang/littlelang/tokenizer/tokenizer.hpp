// The tokens of the script language and the position of a token in a script.
#pragma once

namespace vesk::common::littlelang::littlelang::tokenizer {

// Token kinds; the numbers are part of the language's interface and must not change.
enum class Token : int {
  ILLEGAL = 0,
  EOF_ = 1,  // "EOF" itself is a macro of <cstdio>
  ASSIGN = 2,
  COLON = 3,
  COMMA = 4,
  DIVIDE = 5,
  DOT = 6,
  GT = 7,
  LBRACE = 8,
  LBRACKET = 9,
  LPAREN = 10,
  LT = 11,
  MINUS = 12,
  MODULO = 13,
  PLUS = 14,
  RBRACE = 15,
  RBRACKET = 16,
  RPAREN = 17,
  TIMES = 18,
  EQUAL = 19,
  GTE = 20,
  LTE = 21,
  NOTEQUAL = 22,
  ELLIPSIS = 23,
  AND = 24,
  ELSE = 25,
  FALSE = 26,
  FOR = 27,
  FUNC = 28,
  IF = 29,
  IN = 30,
  NIL = 31,
  NOT = 32,
  OR = 33,
  RETURN = 34,
  TRUE = 35,
  WHILE = 36,
  INT = 37,
  NAME = 38,
  STR = 39,
};

// Where a token stands in a script, both counted from 1.
struct Position {
  int Line = 0;
  int Column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace vesk::common::littlelang::littlelang::tokenizer
