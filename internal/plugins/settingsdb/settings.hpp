// The process-wide active settings store, through which every setting read or write goes, and the
// clock that stamps what this package writes.
#pragma once

#include <functional>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/base/process_handle.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::plugins::settingsdb {

struct SettingsTag;

// The active settings store: Settings.Get() is the store at the moment of the call (null when
// none is active), Settings.Set(store) makes another one active (null: none). Safe from any
// thread; callers take the store once per store call, so a switch takes effect with the next call.
inline constexpr base::ProcessHandle<Plugin, SettingsTag> Settings{};

// "no settings db": an operation that needs the active store found none.
extern const Error ErrNoSettingsDB;

// Whether the active store runs the background task queue: false with no active store, when its
// GetName fails, or when it is "sqliteSettingsDB".
bool BgTasksQueueEnabled(const Context& ctx);

// The current time as this package sees it (progress records, reset times kept without a store).
common::timeutil::Time Now();
// Replaces the clock behind Now (tests); an empty function restores the system clock.
void SetClock(std::function<common::timeutil::Time()> clock);

}  // namespace vesk::plugins::settingsdb
