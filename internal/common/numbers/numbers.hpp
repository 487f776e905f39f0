// Integers read from text: the one reader behind the numbers of configuration files, connection
// parameters, database rows and IMAP arguments. Each caller keeps its own error text and limits.
#pragma once

#include <charconv>
#include <concepts>
#include <expected>
#include <string_view>
#include <system_error>

namespace vesk::common::numbers {

// The signs that may lead the digits.
enum class Sign {
  None,         // digits only
  Minus,        // an optional "-" (for a signed type)
  PlusOrMinus,  // an optional "+" or "-" (for a signed type)
};

// Why a text is no number.
enum class Fault {
  Syntax,  // empty, a character that is no digit of the base, or a sign not allowed
  Range,   // digits whose value the type cannot hold
};

// Reads the whole of `text` as an integer of type T in `base` (2 to 36, letters in either case):
// the digits, after at most one leading sign that `sign` allows; no blanks, no base prefix. A "-"
// is refused for an unsigned T. A value that does not fit in T is a Range fault, never wrapped,
// also when more characters follow the digits.
template <std::integral T>
std::expected<T, Fault> ParseInteger(std::string_view text, Sign sign, int base = 10) {
  std::string_view digits = text;
  if (sign == Sign::PlusOrMinus && digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::unexpected(Fault::Syntax);
  }
  if (sign == Sign::None && digits.starts_with('-')) return std::unexpected(Fault::Syntax);
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::unexpected(Fault::Range);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(Fault::Syntax);
  }
  return value;
}

}  // namespace vesk::common::numbers
