/*
 * Quote walks a byte string and escapes what is not printable, while QuoteRune does the same for
 * one code point. Quote relies on Utf8SequenceLength to decide whether bytes from 0x80 up are
 * copied whole or escaped. Both return a new string that includes its quotes.
 */
#include "internal/common/format/format.hpp"

#include <cstdint>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::format {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07;
  else return 0;
  // A sequence cut off by the end of the text counts as invalid, and this check keeps the loop
  // below within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point for each length, indexed by n, rejects overlong forms: C0 80 decodes
  // to 0, below the 0x80 needed for two bytes.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C1 controls are valid UTF-8 but not printable.
  if (cp >= 0x80 && cp < 0xA0) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    // Control characters with a short escape have already been handled by the switch, so this
    // covers the rest.
    if (c < 0x20) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (c == 0x7F) {
      out += "\\x7f";
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (const size_t n = Utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else if (c == 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      // Only one byte is consumed, so a valid character right after a bad byte is still
      // recognised.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replaced before anything else, so AppendRune receives only valid scalar values: 0xD800 is
  // shown as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  switch (r) {
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    case '\a': return R"('\a')";
    case '\b': return R"('\b')";
    case '\f': return R"('\f')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    case '\v': return R"('\v')";
    default: break;
  }
  // NUL has no short escape here and comes out as \x00.
  if (r < 0x20 || r == 0x7F) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
  if (r >= 0x80 && r < 0xA0) return fmt::format("'\\u{:04x}'", static_cast<unsigned>(r));
  std::string out = "'";
  helpers::unicode::AppendRune(out, r);
  out.push_back('\'');
  return out;
}

}  // namespace vesk::common::format
