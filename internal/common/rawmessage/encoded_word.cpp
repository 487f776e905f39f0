// RFC 2047 encoded words converted from UTF-8, ISO-8859-1 and US-ASCII.

#include "internal/common/rawmessage/encoded_word.hpp"

#include <algorithm>

#include "internal/common/format/format.hpp"
#include "internal/common/rawmessage/base64.hpp"
#include "internal/common/rawmessage/hex.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {

namespace {

const Error errInvalidWord = NewError("mime: invalid RFC 2047 encoded-word");

Result<std::string> qDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return Fail(errInvalidWord);
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(errInvalidWord);
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if ((c <= '~' && c >= ' ') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return Fail(errInvalidWord);
    }
  }
  return out;
}

Result<std::string> decodeText(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    auto r = Base64Decode(text);
    if (!r) return Fail(errInvalidWord);
    return r;
  }
  if (encoding == 'Q' || encoding == 'q') return qDecode(text);
  return Fail(errInvalidWord);
}

Status convert(std::string& out, std::string_view charset, std::string_view content) {
  std::string cs = util::AsciiLower(charset);
  if (cs == "utf-8") {
    out.append(content);
  } else if (cs == "iso-8859-1") {
    for (unsigned char c : content) util::AppendUtf8(out, c);
  } else if (cs == "us-ascii") {
    for (unsigned char c : content) {
      if (c >= 0x80) {
        util::AppendUtf8(out, 0xFFFD);
      } else {
        out += static_cast<char>(c);
      }
    }
  } else {
    return Fail(NewError("mime: unhandled charset " + format::Quote(charset)));
  }
  return {};
}

bool hasNonWhitespace(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
}

}  // namespace

Result<std::string> DecodeWord(std::string_view word) {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=") ||
      std::count(word.begin(), word.end(), '?') != 4)
    return Fail(errInvalidWord);
  word = word.substr(2, word.size() - 4);
  size_t q1 = word.find('?');
  std::string_view charset = word.substr(0, q1);
  if (charset.empty()) return Fail(errInvalidWord);
  std::string_view rest = word.substr(q1 + 1);
  size_t q2 = rest.find('?');
  if (q2 != 1) return Fail(errInvalidWord);
  auto content = decodeText(rest[0], rest.substr(2));
  if (!content) return Fail(content.error());
  std::string out;
  if (auto st = convert(out, charset, *content); !st) return Fail(st.error());
  return out;
}

DecodedText DecodeHeader(std::string_view header) {
  size_t i = header.find("=?");
  if (i == std::string_view::npos) return {std::string(header), Error()};
  const std::string_view whole = header;
  std::string out(header.substr(0, i));
  header.remove_prefix(i);
  bool betweenWords = false;
  for (;;) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // "Q??=" at least
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    size_t j = header.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = header.substr(cur, j - cur);
    size_t end = j + 2;

    auto content = decodeText(encoding, text);
    if (!content) {
      // Not a word after all: keep "=?" and look further.
      betweenWords = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is dropped.
    if (start > 0 && (!betweenWords || hasNonWhitespace(header.substr(0, start))))
      out.append(header.substr(0, start));
    if (auto st = convert(out, charset, *content); !st) return {std::string(whole), st.error()};
    header.remove_prefix(end);
    betweenWords = true;
  }
  out.append(header);
  return {std::move(out), Error()};
}

}  // namespace vesk::common::rawmessage
