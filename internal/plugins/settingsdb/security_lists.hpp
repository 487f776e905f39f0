// What the stores' ban lists and failed-login counters share: the clean-up gate with its
// last-run settings, and the offset of a page of banned addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::plugins::settingsdb {

// Unix seconds of the last clean-up of each list, kept in the active store.
inline constexpr std::string_view CleanExpiredBannedKey = "security|clean_expired_banned_last_job_time";
inline constexpr std::string_view CleanExpiredFailedAuthKey = "security|clean_expired_failed_auth_last_job_time";
// A list is cleaned at most once in this many seconds.
inline constexpr int64_t cleanExpiredGapSeconds = 60;

// The clean-up of one list kind. Returns success at once, deleting nothing, when `running` is
// held (another clean-up of the kind runs in this process) or when the active store's setting
// `lastRunKey` is less than 60 seconds before `now()`. Otherwise runs `del` and, whether it
// succeeded or not, records `now()` in that setting (a failed record is only a DEBUG line), and
// returns the error of `del`. A failed read of the setting, or no active store, is returned and
// nothing is deleted.
Status CleanExpired(const Context& ctx, std::mutex& running, std::string_view lastRunKey,
                    const std::function<common::timeutil::Time()>& now, const std::function<Status()>& del);

// The first row of a page of banned addresses: page 0 and page 1 both start at the first row.
inline int64_t BannedPageOffset(int64_t pageNum, int64_t pageSize) {
  return pageNum > 0 ? pageSize * (pageNum - 1) : pageSize * pageNum;
}

// The page clause of UnBanContains: none for page 0 and below (every match), else
// "limit <pageSize> offset <pageSize × (pageNum − 1)>".
std::string UnBanPageClause(int64_t pageNum, int64_t pageSize);

}  // namespace vesk::plugins::settingsdb
