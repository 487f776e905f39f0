// Media-type parsing and formatting by RFC 2045 with RFC 2231 parameter values.

#include "internal/common/rawmessage/media_type.hpp"

#include <fmt/format.h>

#include "internal/common/rawmessage/charsets.hpp"
#include "internal/common/rawmessage/hex.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {

namespace {

bool isTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
// The bounds exclude controls, the blank and DEL.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The range from tab to CR also takes in LF, vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The token at the start of `v` and the rest; an empty token when none.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or quoted string, unquoted; an empty value and `v` itself on failure.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [t, rest] = consumeToken(v);
    return {std::string(t), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // An escaped special is unescaped; a backslash before anything else is taken literally
    // (unescaped Windows paths).
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    // A raw line break inside the quotes is a failure, as is reaching the end without a closing
    // quote. Both hand back `v` unconsumed.
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  return {"", v};
}

struct mediaParam {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value" at the start of `v`; an empty name when there is none.
mediaParam consumeMediaParam(std::string_view v) {
  // Each failure returns the original `v`, not the partly trimmed rest, so that ParseMediaType can
  // tell a lone ";" from a malformed parameter.
  std::string_view rest = trimLeft(v);
  if (!rest.starts_with(';')) return {"", "", v};
  rest = trimLeft(rest.substr(1));
  auto [name, afterName] = consumeToken(rest);
  if (name.empty()) return {"", "", v};
  rest = trimLeft(afterName);
  if (!rest.starts_with('=')) return {"", "", v};
  rest = trimLeft(rest.substr(1));
  auto [value, afterValue] = consumeValue(rest);
  // An empty value alone is no failure: for name="" consumeValue also returns an empty string but
  // has consumed the two quotes. Only an unchanged length means that nothing was read.
  if (value.empty() && afterValue.size() == rest.size()) return {"", "", v};
  return {util::AsciiLower(name), value, afterValue};
}

std::optional<std::string> percentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" at the end fails, while "%41" gives 4 << 4 | 1 = 0x41, the
    // letter A.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-text as UTF-8; a value in a character set that cannot be
// converted is dropped.
std::optional<std::string> decode2231Enc(std::string_view v) {
  // For iso-8859-1'en'%E9 the charset is iso-8859-1, the language between the quotes is skipped,
  // and the byte E9 is converted to a UTF-8 "é". Both quotes are required, and so is a charset.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = util::AsciiLower(v.substr(0, q1));
  if (charset.empty()) return std::nullopt;
  auto raw = percentHexUnescape(v.substr(q2 + 1));
  // This also passes on a failed unescape, as nullopt. Values tagged us-ascii or utf-8 are
  // returned unescaped, without conversion.
  if (!raw || charset == "us-ascii" || charset == "utf-8") return raw;
  auto text = DecodeCharset(charset, *raw);
  if (!text) return std::nullopt;
  return *text;
}

// Returns null when `s` is well formed, otherwise the error text. A single token without a slash
// passes, which lets disposition values such as "attachment" through.
const char* checkMediaTypeDisposition(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return "mime: no media type";
  if (rest.empty()) return nullptr;
  if (!rest.starts_with('/')) return "mime: expected slash after first token";
  auto [sub, rest2] = consumeToken(rest.substr(1));
  if (sub.empty()) return "mime: expected token after slash";
  if (!rest2.empty()) return "mime: unexpected content after media subtype";
  return nullptr;
}

// A tab does not count, so FormatMediaType puts a value containing one in quotes instead of
// percent-encoding it.
bool needsEncoding(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < ' ' || u > '~') && c != '\t') return true;
  }
  return false;
}

}  // namespace

std::string WithoutComments(std::string_view v) {
  if (v.find('(') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  // Quotes are tracked only at depth 0, so a quote character inside a comment cannot open a
  // string. For "a (b (c) d); x" the depth goes 1, 2, 1, 0 and the result is "a  ; x", with the
  // blank before the comment kept.
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (depth == 0) {
      if (c == '(' && !quoted) {
        depth = 1;
        out += ' ';
        continue;
      }
      if (c == '"') quoted = !quoted;
      out += c;
      // The escaped character is copied along with its backslash, so that \" does not end the
      // quoted string.
      if (c == '\\' && quoted && i + 1 < v.size()) out += v[++i];
      continue;
    }
    // Skips the escaped character, so that \) does not close the comment.
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return out;
}

std::string FieldToken(std::string_view v) { return std::string(trim(WithoutComments(v))); }

common::message::ParsedContentType ParseMediaType(std::string_view input) {
  // This string must live as long as the parse: `v`, `base` and each parameter's rest are views
  // into it.
  const std::string uncommented = WithoutComments(input);
  std::string_view v = uncommented;
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  common::message::ParsedContentType out;
  std::string mediaType(trim(util::AsciiLower(base)));
  if (const char* err = checkMediaTypeDisposition(mediaType)) {
    out.Err = NewError(err);
    return out;
  }
  out.MediaType = mediaType;

  // Parameters with a "*" are collected by base name and joined afterwards.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  Params params;
  // Leaves `v` empty or starting at the ";" that consumeMediaParam expects.
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    auto p = consumeMediaParam(v);
    if (p.name.empty()) {
      if (trim(p.rest) == ";") break;  // a trailing semicolon is no error
      out.Err = NewError("mime: invalid media parameter");
      return out;
    }
    Params* pmap = &params;
    // Pieces keep their full name within the group: title*0* and title*1 are both stored under
    // "title".
    if (size_t star = p.name.find('*'); star != std::string::npos) {
      pmap = &continuation[p.name.substr(0, star)];
    }
    // Names are compared in full, so title and title* may appear together. A repeated name
    // discards the media type too, unlike an invalid parameter.
    if (pmap->contains(p.name)) return {"", {}, NewError("mime: duplicate parameter name")};
    (*pmap)[p.name] = std::move(p.value);
    v = p.rest;
  }

  for (const auto& [key, pieces] : continuation) {
    // The unnumbered form title* takes precedence over numbered pieces. If it cannot be decoded, a
    // plain title parsed earlier stays in place.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto dec = decode2231Enc(it->second)) params[key] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined by number, whatever their order in the input, and the first gap ends the
    // value. With title*0*=utf-8''a%20 and title*1=b, piece 0 decodes to "a ", piece 1 is appended
    // as it is, and the result is "a b". Only piece 0 carries the charset prefix.
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto dec = decode2231Enc(it->second)) joined += *dec;
      } else if (auto dec = percentHexUnescape(it->second)) {
        joined += *dec;
      }
    }
    // The flag separates a value whose pieces join to "" from a group without a piece 0, which
    // sets no parameter.
    if (valid) params[key] = joined;
  }
  // Parameters are attached only here, so the error returns above carry none.
  out.Params = std::move(params);
  return out;
}

std::string FormatMediaType(std::string_view mediaType, const Params& params) {
  std::string b;
  if (size_t slash = mediaType.find('/'); slash == std::string_view::npos) {
    if (!isToken(mediaType)) return "";
    b = util::AsciiLower(mediaType);
  } else {
    std::string_view major = mediaType.substr(0, slash), sub = mediaType.substr(slash + 1);
    if (!isToken(major) || !isToken(sub)) return "";
    b = util::AsciiLower(major) + "/" + util::AsciiLower(sub);
  }
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {  // std::map: in name order
    if (!isToken(name)) return "";
    b += "; ";
    b += util::AsciiLower(name);
    if (needsEncoding(value)) {
      b += "*=utf-8''";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Besides non-ASCII bytes, this escapes characters with a meaning in the extended form or
        // in the header syntax. A name of "é" is written as name*=utf-8''%C3%A9.
        if (u <= ' ' || u >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          b += '%';
          b += kUpperHex[u >> 4];
          b += kUpperHex[u & 0x0f];
        } else {
          b += c;
        }
      }
      continue;
    }
    b += '=';
    // An empty value is not a token, so it is written as "" in quotes.
    if (isToken(value)) {
      b += value;
      continue;
    }
    b += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') b += '\\';
      b += c;
    }
    b += '"';
  }
  return b;
}

}  // namespace vesk::common::rawmessage
