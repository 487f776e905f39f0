#include "internal/plugins/settingsdb/security_lists.hpp"

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::settingsdb {

namespace trace = common::trace;

Status CleanExpired(const Context& ctx, std::mutex& running, std::string_view lastRunKey,
                    const std::function<common::timeutil::Time()>& now, const std::function<Status()>& del) {
  // Callers may run this on every failed login: one that finds a clean-up running does not wait.
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const auto store = Settings.Get();
  if (!store) return Fail(trace::Trace(ErrNoSettingsDB));
  auto lastRun = store->GetInt(ctx, lastRunKey);
  if (!lastRun) return Fail(trace::Trace(lastRun.error()));
  if (now().Unix() - *lastRun < cleanExpiredGapSeconds) return {};
  const Status deleted = del();
  // Recorded after a failed delete too, so that a failing table is not retried on every login.
  if (auto st = store->SetInt(ctx, lastRunKey, now().Unix()); !st) {
    common::journal::Debug(trace::Trace(st.error()));
  }
  if (!deleted) return Fail(trace::Trace(deleted.error()));
  return {};
}

std::string UnBanPageClause(int64_t pageNum, int64_t pageSize) {
  return pageNum <= 0 ? std::string() : fmt::format("limit {} offset {}", pageSize, pageSize * (pageNum - 1));
}

}  // namespace vesk::plugins::settingsdb
