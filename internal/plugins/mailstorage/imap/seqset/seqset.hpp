// IMAP sequence sets ("1,3:5,*") of both mail storages: the parsed set, its membership test, and
// its rendering as a SQL condition on a number/UID column.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"

namespace vesk::plugins::mailstorage::imap::seqset {

// An inclusive range [Low, High]; Low > High when both ends lay above the largest number, and
// then it holds nothing.
struct Range {
  uint64_t Low = 0;
  uint64_t High = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// A parsed set: the single numbers and the ranges in the order of the text, repeats kept.
struct Set {
  std::vector<uint64_t> Nums;
  std::vector<Range> Ranges;
  uint64_t Min = 0;  // smallest single number or low end; 0 while none
  uint64_t Max = 0;  // largest single number or high end; 0 while none

  // Whether `num` is one of Nums or lies in one of Ranges.
  bool Contains(uint64_t num) const;
  bool Empty() const { return Nums.empty() && Ranges.empty(); }
  friend bool operator==(const Set&, const Set&) = default;
};

// Reads `text` with `maxNum` as the value of "*" and the largest number: the set is empty when
// maxNum is 0. Elements are cut at ",", their sides at ":". A single number above maxNum is
// dropped; a range is ordered and its high end lowered to maxNum (its low end is not). Elements of
// three or more sides are ignored; an element with a side that is not an unsigned decimal number
// (or "*") is dropped with a DEBUG line carrying the number reader's error. Never fails.
Set Parse(const Context& ctx, std::string_view text, uint64_t maxNum);

// A set ready to become a SQL condition on sequence numbers ("num") or UIDs ("uid").
class ConditionGenerator {
public:
  ConditionGenerator(Set set, bool uid) : set_(std::move(set)), uid_(uid) {}

  // "(<terms>)" over the column qualified by `alias` (e.g. "m" for "m.num"): first
  // "(a.c in (n1, n2))" for the single numbers, then "((a.c >= lo) and (a.c <= hi))" per range,
  // joined by " or "; "()" for an empty set. Only parsed numbers are written into the text.
  std::string Condition(std::string_view alias) const;
  const Set& Parsed() const { return set_; }

private:
  Set set_;
  bool uid_;
};

ConditionGenerator NewConditionGenerator(const Context& ctx, std::string_view numset, uint64_t maxNum, bool uid);

// The condition text of a set that names no message.
inline constexpr std::string_view EmptyCondition = "()";

// The set text that names exactly the UIDs `ids` (each at least 1): repeats dropped, the rest
// sorted and written as runs of consecutive numbers, "3:5,7,9" for 7,3,4,5,9,3; "" for no UID.
std::string IDs2Set(std::span<const uint64_t> ids);

}  // namespace vesk::plugins::mailstorage::imap::seqset
