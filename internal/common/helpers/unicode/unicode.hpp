// UTF-8 reading and writing rune by rune, Unicode white space and simple case mapping: the text
// primitives the helpers build on. Invalid UTF-8 is read one byte at a time as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::common::helpers::unicode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;  // bytes it took; 1 for an invalid byte, 0 only for empty input
};

// The first character of `s`. A byte that does not start a valid sequence (overlong forms,
// surrogates and values above U+10FFFF included) yields U+FFFD with size 1.
Rune DecodeRune(std::string_view s);

// Appends `r` as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Whether `s` is valid UTF-8 throughout.
bool ValidString(std::string_view s);

// The Unicode White_Space property: tab, line feed, vertical tab, form feed, carriage return,
// blank, U+0085, U+00A0 and the other space separators.
bool IsSpace(char32_t r);

// `s` without white space at either end; invalid bytes are never white space.
std::string_view TrimSpace(std::string_view s);

// Every character mapped by the Unicode simple case mapping; an invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace vesk::common::helpers::unicode
