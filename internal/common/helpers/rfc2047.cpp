#include "internal/common/helpers/rfc2047.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace vesk::common::helpers {

namespace {

bool ContainsFold(std::string_view s, std::string_view needle) {
  return std::search(s.begin(), s.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         }) != s.end();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsCharsetChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == ':' || c == '+';
}

bool IsBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

struct Word {
  std::string_view charset;
  char encoding;
  std::string_view text;
  size_t end;  // position after "?="
};

// The encoded word "=?charset?E?text?=" starting at s[start], or nothing.
std::optional<Word> ParseWord(std::string_view s, size_t start) {
  size_t cur = start + 2;
  const size_t q = s.find('?', cur);
  if (q == std::string_view::npos) return std::nullopt;
  Word w;
  w.charset = s.substr(cur, q - cur);
  cur = q + 1;
  if (cur + 1 >= s.size() || s[cur + 1] != '?') return std::nullopt;
  w.encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(s[cur])));
  cur += 2;
  const size_t e = s.find("?=", cur);
  if (e == std::string_view::npos) return std::nullopt;
  w.text = s.substr(cur, e - cur);
  w.end = e + 2;
  return w;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Missing padding is tolerated; a lone character after the last quantum is not.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// `bytes` read in the named character set, as UTF-8; nothing for a name ICU does not know.
// Only names from ICU's alias table are opened, never converter files named by the text.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view bytes) {
  if (charset.empty() || charset.size() > 64 ||
      !std::all_of(charset.begin(), charset.end(), IsCharsetChar)) {
    return std::nullopt;
  }
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getAlias(name.c_str(), 0, &status);
  if (U_FAILURE(status) || canonical == nullptr) return std::nullopt;
  const icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), canonical);
  if (text.isBogus()) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> DecodeWordText(const Word& w) {
  std::optional<std::string> bytes;
  if (w.encoding == 'B') bytes = DecodeBase64(w.text);
  else if (w.encoding == 'Q') bytes = DecodeQ(w.text);
  if (!bytes) return std::nullopt;
  return ToUtf8(w.charset, *bytes);
}

}  // namespace

// One pass over the text: every valid encoded word decoded, the white space between two decoded
// words dropped, everything else copied.
std::string DecodeWords(std::string_view s) {
  std::string out;
  size_t pos = 0;     // start of the text not written yet
  size_t search = 0;  // where to look for the next "=?"
  bool betweenWords = false;
  for (size_t start; (start = s.find("=?", search)) != std::string_view::npos;) {
    const auto word = ParseWord(s, start);
    const auto text = word ? DecodeWordText(*word) : std::nullopt;
    if (!text) {
      search = start + 2;
      betweenWords = false;
      continue;
    }
    const std::string_view before = s.substr(pos, start - pos);
    if (!betweenWords || !std::all_of(before.begin(), before.end(), IsBlank)) out += before;
    out += *text;
    pos = search = word->end;
    betweenWords = true;
  }
  out += s.substr(pos);
  return out;
}

namespace {

// The text with encoded words that blanks broke apart (a folded line turned into blanks) joined
// again: blanks inside the charset, the encoding and the encoded text of a word are removed when
// what remains is a well-formed word.
std::string JoinBrokenWords(std::string_view s) {
  auto withoutBlanks = [](std::string_view v) {
    std::string out(v);
    std::erase_if(out, IsBlank);
    return out;
  };
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  for (size_t start; (start = s.find("=?", search)) != std::string_view::npos;) {
    search = start + 2;
    const size_t q1 = s.find('?', start + 2);
    if (q1 == std::string_view::npos) break;
    const size_t q2 = s.find('?', q1 + 1);
    if (q2 == std::string_view::npos) break;
    const size_t end = s.find("?=", q2 + 1);
    if (end == std::string_view::npos) break;
    const std::string charset = withoutBlanks(s.substr(start + 2, q1 - start - 2));
    const std::string enc = withoutBlanks(s.substr(q1 + 1, q2 - q1 - 1));
    const std::string text = withoutBlanks(s.substr(q2 + 1, end - q2 - 1));
    if (charset.empty() || !std::all_of(charset.begin(), charset.end(), IsCharsetChar) ||
        enc.size() != 1) {
      continue;
    }
    const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(enc[0])));
    const bool textOk =
        e == 'B'   ? std::all_of(text.begin(), text.end(), [](char c) { return IsBase64Char(c) || c == '='; })
        : e == 'Q' ? std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c <= '~'; })
                   : false;
    if (!textOk) continue;
    out.append(s.substr(pos, start - pos));
    out += "=?" + charset + "?" + enc + "?" + text + "?=";
    pos = search = end + 2;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string DecodeRFC2047(std::string_view text) {
  std::string s(text);
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  bool decoded = false;
  while (ContainsFold(s, "?Q?") || ContainsFold(s, "?B?")) {
    std::string next = DecodeWords(s);
    if (next == s) {
      const std::string joined = JoinBrokenWords(s);
      if (joined == s) break;
      next = DecodeWords(joined);
      if (next == joined) break;
    }
    s = std::move(next);
    decoded = true;
  }
  if (!decoded) return s;
  const size_t eq = s.find('=');
  if (eq == std::string::npos) return s;
  std::string value = s.substr(eq + 1);
  if (!value.starts_with('"')) value.insert(value.begin(), '"');
  if (!value.ends_with('"')) value.push_back('"');
  return s.substr(0, eq) + "=" + value;
}

}  // namespace vesk::common::helpers
