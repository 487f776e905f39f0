// Normalising of texts and text lists (settings stores, directories, the message parser),
// small list-of-text functions, line-ending repair and the two-way choice If.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/helpers/maps/maps.hpp"

namespace vesk::common::helpers {

// White space trimmed at both ends, every blank (U+0020) removed, then lower-cased.
std::string StringToNoEmptyLower(std::string_view s);
// Each text trimmed of white space; texts empty after trimming dropped; order kept.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list);
// Each text trimmed and with every blank removed; empty results dropped; order kept.
std::vector<std::string> StringSliceNoSpaces(const std::vector<std::string>& list);
// Every element lower- or upper-cased by the Unicode simple case mapping; order kept.
std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list);
std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list);

// Every line feed not preceded by a carriage return becomes CR LF; other bytes are copied.
std::string BytesCrlfs(std::string_view bytes);
// The same per character, with every byte that is not valid UTF-8 replaced by U+FFFD.
std::string StringCrlf(std::string_view s);

inline bool StringSliceContains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& v : list) {
    if (v == s) return true;
  }
  return false;
}

// `list` followed by every element of `other` (duplicates kept).
inline std::vector<std::string> StringSliceExtend(std::vector<std::string> list,
                                                  const std::vector<std::string>& other) {
  list.insert(list.end(), other.begin(), other.end());
  return list;
}

template <typename Pred>
std::vector<std::string> StringSliceFilter(Pred&& pred, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (pred(v)) out.push_back(v);
  }
  return out;
}

template <typename Fn>
std::vector<std::string> StringSliceFuncMap(Fn&& fn, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(fn(v));
  return out;
}

// The keys, in no fixed order.
inline std::vector<std::string> StringStringMapKeys(
    const std::unordered_map<std::string, std::string>& m) {
  return maps::Keys(m);
}

// `s` cut at every `sep`: one piece more than there are separators, empty pieces kept ("" gives
// one empty piece). The pieces borrow from `s`.
std::vector<std::string_view> SplitView(std::string_view s, char sep);

// `s` with every non-overlapping occurrence of `old`, from left to right, replaced by `repl`. An
// empty `old` occurs nowhere, so `s` comes back unchanged.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);

template <typename T>
T If(bool cond, T a, T b) {
  return cond ? std::move(a) : std::move(b);
}

}  // namespace vesk::common::helpers
