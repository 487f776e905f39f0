// Set: a generic set without a lock; one task at a time builds and reads it.
#pragma once

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::common::helpers::sets {

template <typename T>
class Set {
public:
  Set& Add(T v) {
    data_.insert(std::move(v));
    return *this;
  }
  Set& Extend(std::span<const T> vs) {
    data_.insert(vs.begin(), vs.end());
    return *this;
  }
  Set& Del(const T& v) {
    data_.erase(v);
    return *this;
  }
  Set& Exclude(std::span<const T> vs) {
    for (const auto& v : vs) data_.erase(v);
    return *this;
  }
  bool Contains(const T& v) const { return data_.contains(v); }
  size_t Len() const { return data_.size(); }

  // The members in the set's walk order, which is not fixed.
  std::vector<T> Get() const { return std::vector<T>(data_.begin(), data_.end()); }
  // The members sorted by `less` (true when the first goes before the second); not stable.
  template <typename Less>
  std::vector<T> Get(Less less) const {
    std::vector<T> out = Get();
    std::sort(out.begin(), out.end(), less);
    return out;
  }

private:
  std::unordered_set<T> data_;
};

template <typename T>
Set<T> NewSet() {
  return Set<T>();
}

}  // namespace vesk::common::helpers::sets
