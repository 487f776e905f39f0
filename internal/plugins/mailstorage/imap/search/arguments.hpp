// Readers of the SEARCH arguments that are not plain text: IMAP dates and signed sizes.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::imap::search {

// The Unix time of 00:00:00 UTC of an IMAP date such as "1-Feb-1994": the day in one or two
// digits, "-", the English month abbreviation in any letter case, "-", the year in four digits,
// and nothing else. A day that its month does not have fails with `invalid date "..."`.
Result<int64_t> ParseDate(std::string_view text);

// A signed 64-bit decimal number with an optional sign; anything else, or a value out of range,
// fails with `invalid number "..."`.
Result<int64_t> ParseNumber(std::string_view text);

}  // namespace vesk::plugins::mailstorage::imap::search
