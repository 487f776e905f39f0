/*
 * Converts between lists of strings and PostgreSQL array literals, and brings UUID texts to one
 * form. Encoding puts every text in quotes, so that commas, braces, blanks and the word NULL need
 * no special care. Decoding walks the literal once with a single index and takes one dimension
 * only. Malformed input comes back as a traced error that quotes it.
 */
#include "internal/common/pgdb/array.hpp"

#include <cctype>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace {

// Writes one element in quotes, with a backslash before each quote or backslash, so a"b becomes
// "a\"b". On failure out is left unchanged.
Status appendQuoted(std::string& out, std::string_view item) {
  // PostgreSQL text values cannot contain a NUL byte.
  if (item.find('\0') != item.npos) {
    return Fail(trace::Errorf("array element {} holds a NUL byte", format::Quote(item)));
  }
  out += '"';
  for (const char c : item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return {};
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool equalsNullWord(std::string_view s) {
  if (s.size() != 4) return false;
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
  for (size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != "NULL"[i]) return false;
  }
  return true;
}

Error malformed(std::string_view literal, std::string_view why) {
  return trace::Errorf("malformed array literal {}: {}", format::Quote(literal), why);
}

}  // namespace

// A missing item becomes a bare NULL while the text NULL is quoted: a, nothing and NULL give
// {"a",NULL,"NULL"}. An empty span gives {}.
Result<std::string> EncodeArray(std::span<const std::optional<std::string>> items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    if (!items[i]) {
      out += "NULL";
    } else if (auto st = appendQuoted(out, *items[i]); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  out += '}';
  return out;
}

Result<std::string> EncodeArray(std::span<const std::string> items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    if (auto st = appendQuoted(out, items[i]); !st) return Fail(trace::Trace(st.error()));
  }
  out += '}';
  return out;
}

// Reads {a, "b c" ,NULL} as a, b c and a missing value. Blanks around elements are dropped, those
// inside quotes are kept.
Result<std::vector<std::optional<std::string>>> DecodeArray(std::string_view literal) {
  size_t i = 0;
  const size_t n = literal.size();
  auto skipBlanks = [&] {
    while (i < n && isBlank(literal[i])) ++i;
  };
  skipBlanks();
  // Explicit bounds may come first, as in [0:1]={a,b}. They are skipped up to the equals sign and
  // do not reach the result.
  if (i < n && literal[i] == '[') {
    const size_t eq = literal.find('=', i);
    if (eq == literal.npos) return Fail(malformed(literal, "dimensions without \"=\""));
    i = eq + 1;
    skipBlanks();
  }
  if (i >= n || literal[i] != '{') return Fail(malformed(literal, "missing \"{\""));
  ++i;
  std::vector<std::optional<std::string>> items;
  skipBlanks();
  // The empty array is handled apart because the loop below demands an element before each comma
  // or brace.
  if (i < n && literal[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skipBlanks();
      if (i >= n) return Fail(malformed(literal, "unexpected end"));
      if (literal[i] == '{') return Fail(malformed(literal, "more than one dimension"));
      std::string item;
      bool quoted = false;
      if (literal[i] == '"') {
        quoted = true;
        ++i;
        for (;;) {
          if (i >= n) return Fail(malformed(literal, "unterminated quoted element"));
          const char c = literal[i++];
          if (c == '"') break;
          if (c == '\\') {
            if (i >= n) return Fail(malformed(literal, "unterminated quoted element"));
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the element.
            item += literal[i++];
          } else {
            item += c;
          }
        }
        skipBlanks();
      } else {
        // An unquoted element ends at a comma or the closing brace; trailing blanks are not
        // part of it, escaped characters are.
        size_t keep = 0;
        while (i < n && literal[i] != ',' && literal[i] != '}') {
          const char c = literal[i++];
          if (c == '"' || c == '{') return Fail(malformed(literal, "unexpected character"));
          if (c == '\\') {
            if (i >= n) return Fail(malformed(literal, "unexpected end"));
            item += literal[i++];
            // An escaped character counts as content even when it is a blank, so the cut below
            // cannot remove it.
            keep = item.size();
          } else {
            item += c;
            if (!isBlank(c)) keep = item.size();
          }
        }
        // Cuts trailing blanks: for "a b" followed by two blanks, item holds 5 characters and keep
        // is 3.
        item.resize(keep);
        // Refuses a missing element, as in {a,} or {,a}; an empty text has to be written as "".
        if (item.empty()) return Fail(malformed(literal, "empty unquoted element"));
      }
      // Quotes make the difference: a bare null in any letter case is a missing value, "NULL" is a
      // text.
      if (!quoted && equalsNullWord(item)) items.emplace_back(std::nullopt);
      else items.emplace_back(std::move(item));
      if (i >= n) return Fail(malformed(literal, "unexpected end"));
      if (literal[i] == ',') {
        ++i;
        continue;
      }
      if (literal[i] == '}') {
        ++i;
        break;
      }
      // Only a quoted element can lead here, as in {"a"b}; an unquoted one stops at a comma, a
      // brace or the end.
      return Fail(malformed(literal, "expected \",\" or \"}\""));
    }
  }
  skipBlanks();
  if (i != n) return Fail(malformed(literal, "text after \"}\""));
  return items;
}

// Accepts 32 hex digits, either bare or with dashes in the usual four places, and returns them in
// lower case with dashes.
Result<std::string> NormalizeUUID(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a dash in the wrong place and a missing one.
      if (dash != (text[i] == '-')) return Fail(trace::Errorf("invalid UUID {}", format::Quote(text)));
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return Fail(trace::Errorf("invalid UUID {}", format::Quote(text)));
  }
  std::string out;
  // Either branch leaves 32 characters here, as 36 less 4 dashes is 32; whether they are hex
  // digits is checked only now.
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Fail(trace::Errorf("invalid UUID {}", format::Quote(text)));
    }
    // These are positions among the digits. Each dash shifts what follows by one, so in the output
    // they stand at 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

}  // namespace vesk::common::pgdb
