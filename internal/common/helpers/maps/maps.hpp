// Listing functions on plain hash maps. They take no lock: the caller makes sure that nobody
// writes the map while they walk it. Lists come in the map's walk order, which is not fixed.
#pragma once

#include <vector>

namespace vesk::common::helpers::maps {

// One entry as Items lists it: copies of the key and the value.
template <typename K, typename V>
struct MapItem {
  K Key;
  V Value;
  friend bool operator==(const MapItem&, const MapItem&) = default;
};

template <typename M>
std::vector<typename M::key_type> Keys(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

template <typename M>
std::vector<typename M::mapped_type> Values(const M& m) {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

template <typename M>
std::vector<MapItem<typename M::key_type, typename M::mapped_type>> Items(const M& m) {
  std::vector<MapItem<typename M::key_type, typename M::mapped_type>> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

}  // namespace vesk::common::helpers::maps
