// Text helpers shared by the text utilities: UTF-8 decoding to code points, encoding one code
// point, the cleaning that every decoded text goes through, and ASCII lower-casing of names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::common::util {

// The code points of `s`, or none when `s` is not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view s);
// Whether `s` is valid UTF-8, as DecodeUtf8 judges it, without decoding it.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void AppendUtf8(std::string& out, char32_t c);

// `s` without NUL bytes and without the byte sequences that are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::string CleanUtf8(std::string_view s);

// `s` with the ASCII letters A to Z lower-cased; other bytes as they are.
std::string AsciiLower(std::string_view s);

}  // namespace vesk::common::util
