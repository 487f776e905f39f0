// Process-wide values of the PostgreSQL storage that the statements and the data migrations share.
#pragma once

#include <cstdint>

namespace vesk::plugins::mailstorage::pgsql2::vars {

// The data version that an append stores with every new message and that the background data
// migration brings every domain to: the highest version of data_migrate's registry (its test keeps
// the two equal). A compile-time value, so no append can run before it is set.
inline constexpr int64_t LatestDataVersion = 1;

}  // namespace vesk::plugins::mailstorage::pgsql2::vars
