// StringSet: a set of texts without a lock; one task at a time uses it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/common/helpers/sets/set.hpp"

namespace vesk::common::helpers {

class StringSet {
public:
  void Add(std::string s) { data_.Add(std::move(s)); }
  void Extend(std::span<const std::string> list) { data_.Extend(list); }
  void Del(const std::string& s) { data_.Del(s); }
  void Exclude(std::span<const std::string> list) { data_.Exclude(list); }
  bool Contains(const std::string& s) const { return data_.Contains(s); }
  // All members, in no fixed order.
  std::vector<std::string> Get() const { return data_.Get(); }
  size_t Len() const { return data_.Len(); }

private:
  sets::Set<std::string> data_;
};

inline StringSet NewStringSet() { return StringSet(); }

}  // namespace vesk::common::helpers
