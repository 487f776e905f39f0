/*
 * Holds the two process-wide answers this package needs: whether the active store runs the task
 * queue, and the current time, taken from a replaceable clock.
 */
#include "internal/plugins/settingsdb/settings.hpp"

#include <memory>

namespace vesk::plugins::settingsdb {

using common::timeutil::Time;

const Error ErrNoSettingsDB = NewError("no settings db");

namespace {

using Clock = std::function<Time()>;
struct ClockTag;
constexpr base::ProcessHandle<const Clock, ClockTag> clockHandle{};

}  // namespace

bool BgTasksQueueEnabled(const Context& ctx) {
  const auto store = Settings.Get();
  if (!store) return false;
  const auto name = store->GetName(ctx);
  return name && *name != "sqliteSettingsDB";
}

Time Now() {
  const auto c = clockHandle.Get();
  return c ? (*c)() : Time::Now();
}

void SetClock(std::function<Time()> c) {
  // An empty function is stored as null, which Now reads as the system clock.
  clockHandle.Set(c ? std::make_shared<const Clock>(std::move(c)) : nullptr);
}

}  // namespace vesk::plugins::settingsdb
