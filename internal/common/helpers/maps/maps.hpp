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

namespace detail {

template <typename Out, typename M, typename Pick>
std::vector<Out> Collect(const M& m, Pick pick) {
  std::vector<Out> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(pick(k, v));
  return out;
}

}  // namespace detail

template <typename M>
std::vector<typename M::key_type> Keys(const M& m) {
  return detail::Collect<typename M::key_type>(m, [](const auto& k, const auto&) { return k; });
}

template <typename M>
std::vector<typename M::mapped_type> Values(const M& m) {
  return detail::Collect<typename M::mapped_type>(m, [](const auto&, const auto& v) { return v; });
}

template <typename M>
std::vector<MapItem<typename M::key_type, typename M::mapped_type>> Items(const M& m) {
  using Item = MapItem<typename M::key_type, typename M::mapped_type>;
  return detail::Collect<Item>(m, [](const auto& k, const auto& v) { return Item{k, v}; });
}

}  // namespace vesk::common::helpers::maps
