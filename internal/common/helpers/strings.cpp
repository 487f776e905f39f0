/*
 * Normalises texts and text lists into new strings; only SplitView hands out pieces that point
 * into its input. The list functions that drop empty texts trim first and test afterwards, so an
 * element of nothing but white space vanishes too. Trimming, case mapping and UTF-8 decoding come
 * from the unicode helpers.
 */
#include "internal/common/helpers/strings.hpp"

#include <algorithm>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::helpers {

namespace {

std::string WithoutBlanks(std::string_view s) {
  std::string out(s);
  // Working on bytes cannot split a character, since 0x20 never occurs inside a multi-byte UTF-8
  // sequence.
  std::erase(out, ' ');
  return out;
}

}  // namespace

std::string StringToNoEmptyLower(std::string_view s) {
  return unicode::ToLower(WithoutBlanks(unicode::TrimSpace(s)));
}

std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    const std::string_view t = unicode::TrimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> StringSliceNoSpaces(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    std::string t = WithoutBlanks(unicode::TrimSpace(v));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return unicode::ToLower(s); }, list);
}

std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return unicode::ToUpper(s); }, list);
}

std::string BytesCrlfs(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Looks back in the input, not in `out`: in "\n\n" the second line feed also follows a line
    // feed and gets its own carriage return.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out.push_back('\r');
    out.push_back(bytes[i]);
  }
  return out;
}

std::string StringCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  char32_t prev = 0;
  while (!s.empty()) {
    const unicode::Rune r = unicode::DecodeRune(s);
    if (r.value == U'\n' && prev != U'\r') out.push_back('\r');
    unicode::AppendRune(out, r.value);
    prev = r.value;
    // Advances by the bytes read, not those written: an invalid byte takes one from `s` but puts
    // three into `out`.
    s.remove_prefix(r.size);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  // An empty `old` would be found at `from` again and again without moving on, so the loop would
  // not end.
  if (old.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  for (size_t at = s.find(old); at != std::string_view::npos; at = s.find(old, from)) {
    out.append(s, from, at - from).append(repl);
    // The search resumes behind the match in `s`, so inserted text is not searched: "." can become
    // "[.]" without repeating.
    from = at + old.size();
  }
  return out.append(s, from);
}

std::vector<std::string_view> SplitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    // Without a further separator `at` is npos and this takes the whole rest, which is why "a,"
    // ends with an empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace vesk::common::helpers
