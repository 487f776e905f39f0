/*
 * Turns INI text into sections of raw values, and single values into typed fields. IniFile::Read
 * loads a file and passes it to Parse, which works line by line and stores each value, trimmed of
 * space and quotes, under its lower-case key. The Bind functions later look a key up in one
 * section and convert its value with UnquoteStringBody, ParseBool or ParseInt. A malformed line
 * fails the whole parse, but a value that does not convert just leaves its field unchanged.
 */
#include "config/ini.hpp"

#include <array>

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/numbers/numbers.hpp"

namespace vesk::config {

using common::fsutil::ReadFile;

namespace {

// White space as Go's strings.TrimSpace sees it: ASCII, then Unicode White_Space in UTF-8.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white space at the start (or end) of `s`; 0 when there is none.
size_t SpaceAt(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  for (const std::string_view space : kUnicodeSpaces) {
    if (atEnd ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// Strips whole runs of quotes and does not ask that they match: '"s3cret"' becomes s3cret. A
// double quote left inside makes UnquoteStringBody reject the value later.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's underscore rule: "_" only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. So 0x_1F passes, while 1__0 fails at its second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char lower = static_cast<char>(s[i] | 0x20);
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The digits of an unsigned integer in Go's syntax and their base: a "0b", "0o" or "0x" prefix
// (either case) or a leading "0" for octal, and "_" only where Go's rule allows it (taken out).
// None for an empty text or a misplaced "_"; the digits themselves are checked by their reader.
struct GoDigits {
  std::string digits;
  int base = 10;
};

std::optional<GoDigits> SplitGoDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  GoDigits out;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" is split as octal, and its x is
    // left for the digit reader to judge.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      out.base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      out.base = 8;  // the leading "0" stays: it is an octal digit
    }
  }
  // Checks the text with its prefix still on: in 0x_1F the underscore is allowed only because the
  // prefix stands before it.
  if (s.find('_') != std::string_view::npos && !UnderscoresOK(whole)) return std::nullopt;
  for (const char c : s) {
    if (c != '_') out.digits += c;
  }
  return out;
}

}  // namespace

Result<IniFile> IniFile::Parse(std::string_view text) {
  IniFile file;
  // Keys before the first header go under the empty name and so do not mix with those of a named
  // section.
  IniSection* section = &file.sections_[""];
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Measured before trimming, so a carriage return counts towards the limit but the line feed
    // does not.
    if (line.size() > kMaxLineBytes) {
      return Fail(NewError(fmt::format("line {}: longer than {} bytes", lineNo, kMaxLineBytes)));
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.size() < 2 || line.back() != ']') {
        return Fail(NewError(fmt::format("line {}: section header without closing \"]\"", lineNo)));
      }
      // A repeated header finds the same section again, so its keys are added to the earlier ones.
      // The name is not trimmed: "[ Log ]" is a different section from "[Log]".
      section = &file.sections_[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    // The first "=" divides the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      return Fail(NewError(fmt::format("line {}: key line without \"=\" after its name", lineNo)));
    }
    std::string key = AsciiLower(TrimSpace(line.substr(0, eq)));
    std::string value(TrimQuotes(TrimSpace(line.substr(eq + 1))));
    // List entries are kept apart from plain values, so "dataDir[]" cannot change "dataDir". A
    // space before the brackets stays part of the name.
    if (key.ends_with("[]")) {
      key.resize(key.size() - 2);
      section->Lists[key].push_back(std::move(value));
    } else {
      section->Values[key] = std::move(value);
    }
  }
  return file;
}

Result<IniFile> IniFile::Read(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto file = Parse(*text);
  // Parse knows only line numbers, so the path is added here.
  if (!file) return Fail(NewError(fmt::format("{}: {}", path, file.error().Message())));
  return file;
}

// The result points into this object and must not be used after it is gone; nullptr means that
// there is no such section.
const IniSection* IniFile::Section(std::string_view name) const {
  const auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// Reads the inside of a double-quoted Go string. For example, /srv\tx\x41 gives a tab and an A,
// while C:\data gives nullopt because \d is no escape.
std::optional<std::string> UnquoteStringBody(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const char c = s[0];
    if (c == '"' || c == '\n') return std::nullopt;
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Go decodes rune by rune: each byte that starts no valid sequence becomes U+FFFD.
      const size_t n = Utf8SequenceLength(s);
      if (n == 0) {
        out += "\uFFFD";
        s.remove_prefix(1);
      } else {
        out += s.substr(0, n);
        s.remove_prefix(n);
      }
      continue;
    }
    if (c != '\\') {
      out += c;
      s.remove_prefix(1);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() < n) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          const int h = HexValue(s[i]);
          if (h < 0) return std::nullopt;
          v = v << 4 | static_cast<uint32_t>(h);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out += static_cast<char>(v);  // one byte, possibly not UTF-8
        } else {
          // Surrogates and values above U+10FFFF are not characters that UTF-8 can encode.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, v);
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (s.size() < 2) return std::nullopt;
        // An octal escape has exactly three digits: \101 goes from 1 to 8 to 65, the letter A.
        // Three digits can reach 511, hence the check against 255 below.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = v << 3 | static_cast<uint32_t>(s[i] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Only these spellings count; "yes" or "on" gives nullopt, which is not the same as false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The sign is set aside so that the base prefix comes first, then put back before the digits:
// -0x10 is read as "-10" in base 16, which is -16.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string text;  // the sign, when there is one, then the digits without prefix or "_"
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    text.push_back(s[0]);
    s.remove_prefix(1);
  }
  const auto go = SplitGoDigits(s);
  // One sign only, before any base prefix.
  if (!go || go->digits.starts_with('+') || go->digits.starts_with('-')) return std::nullopt;
  text += go->digits;
  const auto v = common::numbers::ParseInteger<int64_t>(text, common::numbers::Sign::PlusOrMinus, go->base);
  if (!v) return std::nullopt;
  return *v;
}

namespace {

// Parse stores keys in lower case, so the name is lowered in the same way before the lookup.
const std::string* ScalarValue(const IniSection& section, std::string_view fieldName) {
  const auto it = section.Values.find(AsciiLower(fieldName));
  return it == section.Values.end() ? nullptr : &it->second;
}

// An absent key and a value that `parse` rejects both leave `field` alone, so what it held before
// the call serves as the default.
template <typename T, typename Parse>
void Bind(const IniSection& section, std::string_view fieldName, T& field, Parse parse) {
  if (const std::string* raw = ScalarValue(section, fieldName)) {
    if (auto v = parse(*raw)) field = std::move(*v);
  }
}

}  // namespace

void BindText(const IniSection& section, std::string_view fieldName, std::string& field) {
  Bind(section, fieldName, field, UnquoteStringBody);
}

void BindBool(const IniSection& section, std::string_view fieldName, bool& field) {
  Bind(section, fieldName, field, ParseBool);
}

void BindInt(const IniSection& section, std::string_view fieldName, int64_t& field) {
  Bind(section, fieldName, field, ParseInt);
}

}  // namespace vesk::config
