#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap::seqset {

namespace trace = common::trace;

namespace {

// One side of an element: "*" is maxNum, anything else an unsigned decimal number (digits only).
Result<uint64_t> readSide(std::string_view side, uint64_t maxNum) {
  if (side == "*") return maxNum;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return Fail(trace::Errorf("parsing {}: value out of range", common::format::Quote(side)));
  }
  // from_chars reads no sign and no blank, so "+1" and " 1" are refused like letters.
  if (ec != std::errc() || end != side.data() + side.size()) {
    return Fail(trace::Errorf("parsing {}: invalid syntax", common::format::Quote(side)));
  }
  return n;
}

// Called before the element is added: an empty set takes the element's ends as they are (a 0 is
// a real low end, not "none").
void account(Set& set, uint64_t low, uint64_t high) {
  if (set.Empty() || set.Min > low) set.Min = low;
  if (set.Empty() || set.Max < high) set.Max = high;
}

}  // namespace

bool Set::Contains(uint64_t num) const {
  if (num < Min || num > Max) return false;
  if (std::ranges::find(Nums, num) != Nums.end()) return true;
  return std::ranges::any_of(Ranges, [num](const Range& r) { return r.Low <= num && num <= r.High; });
}

Set Parse(const Context&, std::string_view text, uint64_t maxNum) {
  Set set;
  if (maxNum == 0) return set;
  for (const auto element : common::helpers::SplitView(text, ',')) {
    const auto sides = common::helpers::SplitView(element, ':');
    if (sides.size() > 2) continue;
    // The first side is read first, so only the first bad side is reported.
    auto first = readSide(sides[0], maxNum);
    if (!first) {
      common::journal::Debug(first.error());
      continue;
    }
    if (sides.size() == 1) {
      if (*first > maxNum) continue;
      account(set, *first, *first);
      set.Nums.push_back(*first);
      continue;
    }
    auto second = readSide(sides[1], maxNum);
    if (!second) {
      common::journal::Debug(second.error());
      continue;
    }
    const Range r{std::min(*first, *second), std::min(std::max(*first, *second), maxNum)};
    account(set, r.Low, r.High);
    set.Ranges.push_back(r);
  }
  return set;
}

std::string ConditionGenerator::Condition(std::string_view alias) const {
  const std::string_view column = uid_ ? "uid" : "num";
  std::vector<std::string> terms;
  if (!set_.Nums.empty()) terms.push_back(fmt::format("({}.{} in ({}))", alias, column, fmt::join(set_.Nums, ", ")));
  for (const auto& r : set_.Ranges) {
    terms.push_back(fmt::format("(({0}.{1} >= {2}) and ({0}.{1} <= {3}))", alias, column, r.Low, r.High));
  }
  return fmt::format("({})", fmt::join(terms, " or "));
}

ConditionGenerator NewConditionGenerator(const Context& ctx, std::string_view numset, uint64_t maxNum, bool uid) {
  return ConditionGenerator(Parse(ctx, numset, maxNum), uid);
}

std::string IDs2Set(std::span<const uint64_t> ids) {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  const auto [last, end] = std::ranges::unique(sorted);
  sorted.erase(last, end);
  std::string out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ',';
    if (j == i) fmt::format_to(std::back_inserter(out), "{}", sorted[i]);
    else fmt::format_to(std::back_inserter(out), "{}:{}", sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::imap::seqset
