#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/numbers/numbers.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap::seqset {

namespace trace = common::trace;

const Error ErrInvalidSet = NewError("invalid message set");

namespace {

// A seq-number of RFC 3501: "*" or an nz-number (no leading zero) that fits 64 bits.
bool validSide(std::string_view side) {
  if (side == "*") return true;
  if (side.empty() || side[0] < '1' || side[0] > '9') return false;
  return common::numbers::ParseInteger<uint64_t>(side, common::numbers::Sign::None).has_value();
}

constexpr uint64_t kExpandBudget = 1 << 20;

// One side of an element: "*" is maxNum, anything else an unsigned decimal number (digits only).
Result<uint64_t> readSide(std::string_view side, uint64_t maxNum) {
  if (side == "*") return maxNum;
  const auto n = common::numbers::ParseInteger<uint64_t>(side, common::numbers::Sign::None);
  if (!n && n.error() == common::numbers::Fault::Range) {
    return Fail(trace::Errorf("parsing {}: value out of range", common::format::Quote(side)));
  }
  // No sign and no blank: "+1" and " 1" are refused like letters.
  if (!n) return Fail(trace::Errorf("parsing {}: invalid syntax", common::format::Quote(side)));
  return *n;
}

// Called before the element is added: an empty set takes the element's ends as they are (a 0 is
// a real low end, not "none").
void account(Set& set, uint64_t low, uint64_t high) {
  if (set.Empty() || set.Min > low) set.Min = low;
  if (set.Empty() || set.Max < high) set.Max = high;
}

// `ranges` (each Low <= High) sorted and joined where they overlap or touch: disjoint runs in
// ascending order.
std::vector<Range> mergedRuns(std::vector<Range> ranges) {
  std::ranges::sort(ranges, {}, &Range::Low);
  std::vector<Range> runs;
  for (const auto& r : ranges) {
    if (!runs.empty() && (runs.back().High == UINT64_MAX || r.Low <= runs.back().High + 1)) {
      runs.back().High = std::max(runs.back().High, r.High);
    } else {
      runs.push_back(r);
    }
  }
  return runs;
}

}  // namespace

Status Validate(std::string_view text) {
  if (text.empty()) return Fail(trace::Trace(ErrInvalidSet));
  for (const auto element : common::helpers::SplitView(text, ',')) {
    const auto sides = common::helpers::SplitView(element, ':');
    if (sides.size() > 2 || !std::ranges::all_of(sides, validSide)) return Fail(trace::Trace(ErrInvalidSet));
  }
  return {};
}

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

ConditionGenerator::Bound ConditionGenerator::bound() const {
  std::vector<Range> ranges;
  ranges.reserve(set_.Ranges.size());
  for (const auto& r : set_.Ranges) {
    if (r.Low <= r.High) ranges.push_back(r);
  }
  const std::vector<Range> merged = mergedRuns(std::move(ranges));
  // Every range is tested against every row, while a number list is looked up: ranges become
  // numbers, narrowest first, while the numbers stay within kExpandBudget, so only a set that
  // covers more than that many numbers keeps (its widest) ranges. The ranges are disjoint and
  // below the largest number, so their widths add up to at most that number.
  std::vector<size_t> order(merged.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](size_t i) { return merged[i].High - merged[i].Low; });
  std::vector<bool> expand(merged.size(), false);
  uint64_t budget = kExpandBudget;
  for (size_t i : order) {
    const uint64_t width = merged[i].High - merged[i].Low;
    if (width >= budget) break;
    budget -= width + 1;
    expand[i] = true;
  }
  Bound b{set_.Nums, {}};
  for (size_t i = 0; i < merged.size(); ++i) {
    const Range& r = merged[i];
    if (!expand[i]) {
      b.ranges.push_back(r);
      continue;
    }
    for (uint64_t n = r.Low;; ++n) {
      b.nums.push_back(n);
      if (n == r.High) break;
    }
  }
  return b;
}

std::vector<Range> ConditionGenerator::Runs() const {
  std::vector<Range> all;
  all.reserve(set_.Nums.size() + set_.Ranges.size());
  for (const uint64_t n : set_.Nums) all.push_back({n, n});
  for (const auto& r : set_.Ranges) {
    if (r.Low <= r.High) all.push_back(r);
  }
  return mergedRuns(std::move(all));
}

// A set that was read at all keeps a condition even when its ranges hold nothing (20:30 above the
// largest number): callers learn "no message named" from "()" only for a set with no element.
std::string ConditionGenerator::Condition(std::string_view alias) const {
  if (set_.Empty()) return std::string(EmptyCondition);
  return fmt::format(
      "(({0}.{1} in (select value from json_each(?))) or exists (select 1 from json_each(?) r "
      "where {0}.{1} between r.value ->> 0 and r.value ->> 1))",
      alias, column());
}

std::vector<std::string> ConditionGenerator::Args() const {
  if (set_.Empty()) return {};
  const Bound b = bound();
  std::vector<std::string> pairs;
  pairs.reserve(b.ranges.size());
  for (const auto& r : b.ranges) pairs.push_back(fmt::format("[{},{}]", r.Low, r.High));
  return {fmt::format("[{}]", fmt::join(b.nums, ",")), fmt::format("[{}]", fmt::join(pairs, ","))};
}

std::string ConditionGenerator::PgCondition(std::string_view alias, int firstParam) const {
  if (set_.Empty()) return std::string(EmptyCondition);
  return fmt::format(
      "(({0}.{1} = any(${2}::bigint[])) or exists (select 1 from unnest(${3}::bigint[], ${4}::bigint[]) "
      "r(lo, hi) where {0}.{1} between r.lo and r.hi))",
      alias, column(), firstParam, firstParam + 1, firstParam + 2);
}

std::vector<std::string> ConditionGenerator::PgArgs() const {
  if (set_.Empty()) return {};
  const Bound b = bound();
  std::vector<uint64_t> lows, highs;
  for (const auto& r : b.ranges) {
    lows.push_back(r.Low);
    highs.push_back(r.High);
  }
  return {fmt::format("{{{}}}", fmt::join(b.nums, ",")), fmt::format("{{{}}}", fmt::join(lows, ",")),
          fmt::format("{{{}}}", fmt::join(highs, ","))};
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
