// Unique message identifiers, as Maildir message files are named.
#pragma once

#include <string>

#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::common::helpers {

// "%d.%d-%s": the Unix seconds of `t` (rounded down), its nanoseconds within that second and
// the 32 lower-case hexadecimal digits of a new random UUID.
std::string MessageIDfromTime(const timeutil::Time& t);

// The 32 lower-case hexadecimal digits of a new random (version 4) UUID.
std::string NewUUIDHex();

}  // namespace vesk::common::helpers
