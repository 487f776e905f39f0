// Reading the date-time of a message's Date field (RFC 5322, with its obsolete forms).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::rawmessage {

// The Unix seconds of a date-time such as "Fri, 21 Nov 1997 09:55:06 -0600 (MDT)": an optional
// day name with its comma, the day, the English month abbreviation (any case), the year (two or
// three digits read as obsolete years: below 50 in the 2000s, else from 1900), hours and minutes
// with optional seconds, and the zone as +hhmm/-hhmm or a name (UT, GMT, Z and the US zones with
// their offsets; any other name, military letters included, as +0000). Comments and folding white
// space may stand between the parts and after the zone; CRLF pairs are dropped first. The day must
// exist in its month. Anything else fails with "mail: header could not be parsed".
Result<int64_t> ParseMailDate(std::string_view text);

}  // namespace vesk::common::rawmessage
