// Rule sizes: any text either parses to exactly the size a plain reading of
// "[+-]digits[kKmM]" gives, or fails; nothing else parses.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/engines/mail/extensions/rules/rules/rules.hpp"

namespace {

// The size the grammar gives, computed in 128 bits; none when the text is not of the grammar or
// the size does not fit 64 signed bits.
std::optional<int64_t> reference(std::string_view t) {
  if (t.empty()) return std::nullopt;
  __int128 unit = 1;
  if (t.back() == 'k' || t.back() == 'K') unit = 1024;
  if (t.back() == 'm' || t.back() == 'M') unit = 1048576;
  if (unit != 1) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 64)) return std::nullopt;
  }
  if (negative) v = -v;
  // The number itself must fit before the unit is applied, and so must the product.
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  v *= unit;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = vesk::engines::mail::extensions::rules::rules::ParseRuleSizeStr(in);
  const auto want = reference(in);
  FUZZ_CHECK(static_cast<bool>(got) == want.has_value());
  if (got) FUZZ_CHECK(*got == *want);
  return 0;
}
