// UniqueSlice: a list of distinct elements in the order of their first Add, with a count of how
// often each was added and a rating computed from that count. No lock: one task at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vesk::common::helpers::slices {

// The default rating function: the rating is the frequency.
inline int64_t freqRate(int64_t freq) { return freq; }

template <typename T>
class UniqueSlice {
public:
  using RateFunc = std::function<int64_t(int64_t)>;

  // Appends the element when it is new; raises its frequency and re-rates it.
  UniqueSlice& Add(const T& v) {
    auto [it, added] = strFreqRating.try_emplace(v);
    if (added) strSlice.push_back(v);
    ++it->second.freq;
    it->second.rating = rateFunc(it->second.freq);
    return *this;
  }

  UniqueSlice& Extend(std::span<const T> vs) {
    for (const auto& v : vs) Add(v);
    return *this;
  }

  UniqueSlice& Remove(const T& v) {
    if (strFreqRating.erase(v) > 0) strSlice.erase(std::find(strSlice.begin(), strSlice.end(), v));
    return *this;
  }

  // The list itself in its current order.
  const std::vector<T>& Get() const { return strSlice; }
  bool Contains(const T& v) const { return strFreqRating.contains(v); }
  int64_t Freq(const T& v) const {
    const auto it = strFreqRating.find(v);
    return it == strFreqRating.end() ? 0 : it->second.freq;
  }

  // Stored ratings stay until RenewRating or the element's next Add.
  UniqueSlice& SetRateFunc(RateFunc fn) {
    rateFunc = std::move(fn);
    return *this;
  }

  UniqueSlice& RenewRating() {
    for (auto& [v, fr] : strFreqRating) fr.rating = rateFunc(fr.freq);
    return *this;
  }

  // Order by stored rating; elements of equal rating end in no particular order.
  UniqueSlice& SortDesc() { return SortBy(std::greater<int64_t>()); }
  UniqueSlice& SortAsc() { return SortBy(std::less<int64_t>()); }

private:
  struct ussFreqRating {
    int64_t freq = 0;
    int64_t rating = 0;
  };

  template <typename Cmp>
  UniqueSlice& SortBy(Cmp cmp) {
    std::sort(strSlice.begin(), strSlice.end(), [&](const T& a, const T& b) {
      return cmp(strFreqRating.at(a).rating, strFreqRating.at(b).rating);
    });
    return *this;
  }

  std::unordered_map<T, ussFreqRating> strFreqRating;
  std::vector<T> strSlice;
  RateFunc rateFunc = freqRate;
};

template <typename T>
UniqueSlice<T> NewUniqSlice() {
  return UniqueSlice<T>();
}

}  // namespace vesk::common::helpers::slices
