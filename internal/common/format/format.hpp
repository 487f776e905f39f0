// Text formatting shared by the whole system: fmt for placeholders, and the Go-style quoting that
// the system's messages use where a value is shown in double quotes.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::common::format {

// `s` in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, other control characters
// and invalid UTF-8 bytes as \xNN, DEL and C1 controls as \u00NN; valid UTF-8 text stays as it is.
std::string Quote(std::string_view s);

// One Unicode character in single quotes with Go's rune escapes: \' \\ \a \b \f \n \r \t \v,
// other ASCII controls and DEL as \xNN, C1 controls as \u00NN; a value that is no Unicode scalar
// value is shown as U+FFFD.
std::string QuoteRune(char32_t r);

// Formats with a format string known only at run time; a malformed format yields the format
// text followed by the formatter's complaint instead of throwing.
template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  try {
    return fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const fmt::format_error& e) {
    return std::string(format) + " (bad format: " + e.what() + ")";
  }
}

}  // namespace vesk::common::format
