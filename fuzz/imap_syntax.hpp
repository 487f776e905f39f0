// A check of IMAP response text for the fuzz targets: one parenthesised list, balanced, with
// quoted strings closed and literals ("{n}" CRLF and n bytes) whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::fuzz {

// Whether `s` is exactly one parenthesised list.
inline bool IsImapList(std::string_view s) {
  if (s.empty() || s.front() != '(') return false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '\r' || s[i] == '\n') return false;
      }
      if (i >= s.size()) return false;
    } else if (c == '{') {
      size_t n = 0, j = i + 1;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) n = n * 10 + (s[j] - '0');
      if (s.substr(j, 3) != "}\r\n" || j + 3 + n > s.size()) return false;
      i = j + 2 + n;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
      if (depth == 0 && i + 1 != s.size()) return false;
    } else if (c == '\r' || c == '\n') {
      return false;
    }
  }
  return depth == 0;
}

}  // namespace vesk::fuzz
