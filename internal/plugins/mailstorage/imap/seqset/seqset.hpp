// IMAP sequence sets ("1,3:5,*") of both mail storages: the parsed set, its membership test, and
// its rendering as a SQL condition on a number/UID column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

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

// "invalid message set": a set that is not an RFC 3501 sequence-set or that names message 0.
extern const Error ErrInvalidSet;

// Checks `text` against the sequence-set grammar of RFC 3501: elements separated by single
// commas, each a number or two numbers joined by ":", a number being "*" or a non-zero decimal
// without leading zeros that fits 64 bits. Fails with ErrInvalidSet, traced. Every command that
// takes a set from a client checks it with this before Parse, whatever the folder holds.
Status Validate(std::string_view text);

// Reads `text` with `maxNum` as the value of "*" and the largest number: the set is empty when
// maxNum is 0. Elements are cut at ",", their sides at ":". A single number above maxNum is
// dropped; a range is ordered and its high end lowered to maxNum (its low end is not). Elements of
// three or more sides are ignored; an element with a side that is not an unsigned decimal number
// (or "*") is dropped with a DEBUG line carrying the number reader's error. Never fails.
Set Parse(const Context& ctx, std::string_view text, uint64_t maxNum);

// A set ready to become a SQL condition on sequence numbers ("num") or UIDs ("uid"). The set's
// numbers travel as bound array values, never in the text, so the statement has the same size
// whatever the number of elements: a set of 100,000 ranges is three parameters.
class ConditionGenerator {
public:
  ConditionGenerator(Set set, bool uid) : set_(std::move(set)), uid_(uid) {}

  // The SQLite condition over the column qualified by `alias` (e.g. "m" for "m.num"), with two
  // "?" placeholders whose values are Args(): the single numbers as a JSON array read by
  // json_each, and the ranges as a JSON array of [low, high] pairs. "()" for an empty set (then
  // there is nothing to bind).
  std::string Condition(std::string_view alias) const;
  // The values of Condition's placeholders, in order: "[n1,n2]" and "[[lo,hi],...]".
  std::vector<std::string> Args() const;

  // The PostgreSQL condition with three placeholders numbered from `firstParam` ($n single
  // numbers, $n+1 low ends, $n+2 high ends, each a bigint array), whose values are PgArgs();
  // "()" for an empty set.
  std::string PgCondition(std::string_view alias, int firstParam) const;
  // The values of PgCondition's placeholders, in order, as array literals: "{n1,n2}", "{lo,...}",
  // "{hi,...}".
  std::vector<std::string> PgArgs() const;

  const Set& Parsed() const { return set_; }
  // The set's numbers as disjoint runs [Low, High] in ascending order, touching runs merged
  // ("2:3,4:9,5" is one run, "1:3,5" two): the same numbers as Condition, for a caller that tests
  // each row by a binary search, which costs less per row than Condition's lookup. Empty when the
  // set holds no number.
  std::vector<Range> Runs() const;

private:
  // The set as bound values: the single numbers with every number of the narrower ranges added
  // (looked up in an index built once), and the widest ranges, sorted and merged (tested one by
  // one for each row).
  struct Bound {
    std::vector<uint64_t> nums;
    std::vector<Range> ranges;
  };
  Bound bound() const;
  std::string_view column() const { return uid_ ? "uid" : "num"; }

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
