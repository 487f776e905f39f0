// What the plug-ins' pools run on each new connection (PoolParams::afterConnect).
#pragma once

#include <string_view>

namespace vesk::common::pgdb {

// Backslashes in string literals are plain characters, whatever the server's default: the
// plug-ins' statements are written for that.
inline constexpr std::string_view kAfterConnect = "set standard_conforming_strings=on;";

}  // namespace vesk::common::pgdb
