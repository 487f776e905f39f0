#include "internal/plugins/settingsdb/normalize.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::plugins::settingsdb {

namespace {

// The code point that starts at byte `i`, and the byte after it; -1 for an invalid sequence,
// which then counts as one byte.
UChar32 NextCodePoint(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool IsSpaceAt(std::string_view s, int32_t i, int32_t& next) {
  next = i;
  const UChar32 c = NextCodePoint(s, next);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  int32_t begin = 0;
  int32_t next = 0;
  while (begin < static_cast<int32_t>(s.size()) && IsSpaceAt(s, begin, next)) begin = next;
  // Walk forward to find where the last run of white space starts.
  int32_t end = begin;
  int32_t i = begin;
  while (i < static_cast<int32_t>(s.size())) {
    if (!IsSpaceAt(s, i, next)) end = next;
    i = next;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    const int32_t start = i;
    const UChar32 c = NextCodePoint(s, i);
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, u_tolower(c));  // buf holds the longest sequence
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

std::string NormalizeString(std::string_view value) { return TrimSpace(value); }

std::string NormalizeListEntry(std::string_view value) {
  std::string trimmed = TrimSpace(value);
  std::erase(trimmed, ' ');
  return ToLower(trimmed);
}

std::vector<std::string> NormalizeStringList(std::span<const std::string> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string entry = NormalizeListEntry(v);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vesk::plugins::settingsdb
