/*
 * Decodes and encodes UTF-8 one character at a time and builds validation, trimming and case
 * mapping on that, with ICU supplying the character properties. Malformed input does not stop a
 * walk: it is read as a replacement character of size 1, and callers advance by that size. A
 * genuine U+FFFD in the text has size 3, which is how the two are told apart.
 */
#include "internal/common/helpers/unicode/unicode.hpp"

#include <cstdint>

#include <unicode/uchar.h>

namespace vesk::common::helpers::unicode {

// Size 0 comes back only for empty input, so loops must test for that first. After a malformed
// sequence just one byte is consumed and decoding retries at the next: E2 82 41 gives two
// replacement characters, then "A".
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  uint32_t cp;
  // The leading one bits of the first byte give the sequence length, and the mask keeps its
  // payload bits.
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07;
  else return {kReplacementChar, 1};
  if (n > s.size()) return {kReplacementChar, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {static_cast<char32_t>(cp), n};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the bytes appended are valid UTF-8 for any `r`.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00E9 the top bits give 0xC3 and the low six bits 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidString(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.value == kReplacementChar && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

bool IsSpace(char32_t r) {
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last character: at most three continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = DecodeRune(s.substr(start));
    // The decoded character must end exactly at the end of `s`. In "a" followed by a stray 0x80,
    // `start` reaches "a" with size 1, so trimming stops instead of cutting the wrong bytes.
    if (start + r.size != s.size() || !IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

namespace {

// `ascii` maps the ASCII bytes, which are whole characters whose case mappings stay ASCII: long
// texts (message bodies searched) are mostly ASCII.
template <typename Map, typename AsciiMap>
std::string MapRunes(std::string_view s, Map map, AsciiMap ascii) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t run = 0;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > 0) {
      const size_t at = out.size();
      out.append(s.substr(0, run));
      // Starts at `at`, because what lies before it was mapped in earlier rounds.
      for (size_t i = at; i < out.size(); ++i) out[i] = ascii(out[i]);
      s.remove_prefix(run);
      // Back to the emptiness test: decoding an exhausted text would append a stray U+FFFD.
      continue;
    }
    const Rune r = DecodeRune(s);
    // The mapped character may take a different number of bytes, so it is encoded anew rather than
    // changed in place.
    AppendRune(out, map(r.value));
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); },
      [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
}

// The simple mapping turns one character into one character, so "ß" stays "ß" and does not become
// "SS".
std::string ToUpper(std::string_view s) {
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); },
      [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; });
}

}  // namespace vesk::common::helpers::unicode
