// What the stores' refresh-token sessions share: how a new session record is made.
#pragma once

#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::settingsdb {

// A session is valid for this many calendar days.
inline constexpr int authSessionDays = 7;

// A new session of the given arguments, not yet stored: ID 0, a new refresh token (a random
// version-4 UUID from the kernel's random source; its failure is returned), created at `now` and
// expiring 7 calendar days later at the same local time of day.
Result<types::AuthSession> NewAuthSession(std::string_view email, std::string_view fingerprint,
                                          std::string_view passwordCrypted, bool isAdmin, std::string_view ip,
                                          const common::timeutil::Time& now);

}  // namespace vesk::plugins::settingsdb
