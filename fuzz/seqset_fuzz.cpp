// Sequence sets: the first byte picks the largest number, the rest is the set's text. The parsed
// set written back as text parses to the same set, membership agrees with its parts, and the SQL
// condition is one fixed text whatever the set, its numbers bound as JSON arrays.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/quiet.hpp"
#include "internal/common/context/context.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"

namespace seqset = vesk::plugins::mailstorage::imap::seqset;
using vesk::Context;

namespace {

std::string Text(const seqset::Set& s) {
  std::string out;
  for (uint64_t n : s.Nums) out += std::to_string(n) + ",";
  for (const auto& r : s.Ranges) out += std::to_string(r.Low) + ":" + std::to_string(r.High) + ",";
  if (!out.empty()) out.pop_back();
  return out;
}

// A bound value of the SQLite condition: a JSON array of numbers or of [low, high] pairs.
bool NumbersOnly(std::string_view arg) {
  return arg.find_first_not_of("0123456789,[]") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr uint64_t kMax[] = {0, 1, 2, 10, 1000, 4294967295ull, UINT64_MAX};
  const uint64_t maxNum = kMax[data[0] % std::size(kMax)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Context ctx = Context::Background();

  const seqset::Set set = seqset::Parse(ctx, text, maxNum);
  FUZZ_CHECK(set.Nums.size() + set.Ranges.size() <= text.size());
  for (uint64_t n : set.Nums) {
    FUZZ_CHECK(n <= maxNum);
    FUZZ_CHECK(set.Contains(n));
  }
  bool orderedRanges = true;
  for (const auto& r : set.Ranges) {
    FUZZ_CHECK(r.High <= maxNum);
    if (r.Low <= r.High) {
      FUZZ_CHECK(set.Contains(r.Low) && set.Contains(r.High));
    } else {
      orderedRanges = false;
    }
  }

  // Ranges whose both ends lay above the largest number come back reversed, and read again they
  // would be ordered: the round trip holds for the others.
  if (orderedRanges) FUZZ_CHECK(seqset::Parse(ctx, Text(set), maxNum) == set);

  uint64_t covered = set.Nums.size();
  for (const auto& r : set.Ranges) {
    // Saturating: the ranges may cover every 64-bit number.
    if (r.Low <= r.High) covered += std::min<uint64_t>(r.High - r.Low, UINT64_MAX - 1 - std::min(covered, UINT64_MAX - 1)) + 1;
  }
  for (bool uid : {false, true}) {
    const auto gen = seqset::NewConditionGenerator(ctx, text, maxNum, uid);
    FUZZ_CHECK(gen.Parsed() == set);
    const std::string cond = gen.Condition("m");
    if (set.Empty()) {
      FUZZ_CHECK(cond == seqset::EmptyCondition);
      continue;
    }
    // The set's numbers are bound, never written: every set gives the same text.
    const std::string fixed = seqset::NewConditionGenerator(ctx, "1", 1, uid).Condition("m");
    FUZZ_CHECK(cond == fixed);
    // The bound values list up to 2^20 numbers, built in time linear in the numbers the set
    // covers; the sanitizers make a million of them pass the driver's one-second rule, so the
    // values are checked on sets that cover fewer.
    if (covered <= (1u << 16)) {
      for (const std::string& arg : gen.Args()) FUZZ_CHECK(NumbersOnly(arg));
    }
  }
  return 0;
}
