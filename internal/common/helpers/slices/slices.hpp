// One-line list functions, the list operations Intersect and Difference, and the chunking
// Groups. An element function gets the element's index (from 0) and the element.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::common::helpers::slices {

// The failure of an element function, whether it yields an Error or a Status.
inline Error AsError(const Error& err) { return err; }
inline Error AsError(const Status& st) { return st ? Error() : st.error(); }

template <typename T, typename Fn>
void Each(const std::vector<T>& list, Fn&& fn) {
  for (size_t i = 0; i < list.size(); ++i) fn(i, list[i]);
}

// Calls `fn` in list order and stops at the first failure, which it returns unchanged.
template <typename T, typename Fn>
Status TryEach(const std::vector<T>& list, Fn&& fn) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error err = AsError(fn(i, list[i]))) return Fail(err);
  }
  return {};
}

template <typename T, typename Fn>
auto Map(const std::vector<T>& list, Fn&& fn) {
  std::vector<std::invoke_result_t<Fn&, size_t, const T&>> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.push_back(fn(i, list[i]));
  return out;
}

// As Map with a function yielding Result<U>; stops at the first failure and returns it.
template <typename T, typename Fn>
auto TryMap(const std::vector<T>& list, Fn&& fn)
    -> Result<std::vector<typename std::invoke_result_t<Fn&, size_t, const T&>::value_type>> {
  std::vector<typename std::invoke_result_t<Fn&, size_t, const T&>::value_type> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = fn(i, list[i]);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <typename T, typename Fn>
std::vector<T> Filter(const std::vector<T>& list, Fn&& fn) {
  std::vector<T> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (fn(i, list[i])) out.push_back(list[i]);
  }
  return out;
}

// Index of the first element for which `fn` is true; -1 when there is none.
template <typename T, typename Fn>
int64_t Index(const std::vector<T>& list, Fn&& fn) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (fn(i, list[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

template <typename T, typename U>
bool Contains(const std::vector<T>& list, const U& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The list without the element at `index`, later elements moved up; an index outside the list
// (negative, or at or past the end) leaves it unchanged.
template <typename T>
std::vector<T> Remove(std::vector<T> list, int64_t index) {
  if (index >= 0 && static_cast<uint64_t>(index) < list.size()) list.erase(list.begin() + index);
  return list;
}

// The first occurrence of each element, in list order.
template <typename T>
std::vector<T> Unique(const std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::vector<T> out;
  for (const auto& v : list) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

// Element functions for Map and Filter.
std::string LowerMapFunc(size_t index, const std::string& s);
bool NotEmptyStringFilterFunc(size_t index, const std::string& s);

namespace detail {

template <typename T, typename... Lists>
std::vector<T> Select(bool keepMembers, const std::vector<T>& first, const Lists&... others) {
  std::unordered_set<T> members;
  (members.insert(others.begin(), others.end()), ...);
  std::vector<T> out;
  out.reserve(first.size());
  for (const auto& v : first) {
    if (members.contains(v) == keepMembers) out.push_back(v);
  }
  return out;
}

}  // namespace detail

// The elements of `first` that occur in at least one further list (repeats kept); with no
// further list, an empty list.
template <typename T, typename... Lists>
std::vector<T> Intersect(const std::vector<T>& first, const Lists&... others) {
  return detail::Select(true, first, others...);
}

// The elements of `first` that occur in none of the further lists (repeats kept).
template <typename T, typename... Lists>
std::vector<T> Difference(const std::vector<T>& first, const Lists&... others) {
  return detail::Select(false, first, others...);
}

// Calls fn(chunkIndex, chunk) for consecutive chunks of `size` elements (the last one shorter)
// and returns the results in chunk order. A chunk is a view of `list`, valid during the call.
// An empty list, or a size below 1, calls nothing and yields an empty list.
template <typename T, typename Fn>
auto Groups(const std::vector<T>& list, int64_t size, Fn&& fn) {
  std::vector<std::invoke_result_t<Fn&, int64_t, std::span<const T>>> out;
  if (list.empty() || size < 1) return out;
  const auto chunk = static_cast<size_t>(size);
  const size_t count = list.size() / chunk + (list.size() % chunk != 0 ? 1 : 0);
  out.reserve(count);
  const std::span<const T> all(list);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * chunk;
    out.push_back(fn(static_cast<int64_t>(i), all.subspan(from, std::min(chunk, all.size() - from))));
  }
  return out;
}

}  // namespace vesk::common::helpers::slices
