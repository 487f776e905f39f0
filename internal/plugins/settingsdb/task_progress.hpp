// Progress records of long tasks: a TaskWithProgressInfo kept as JSON text in the string setting
// of a key that the task's owner chooses, readable by anyone who reads settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/jobtasks/jobtasks.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/records.hpp"

namespace vesk::plugins::settingsdb {

// A record whose task is active but has not reported for this long is dropped by a read.
inline constexpr auto kTaskProgressStaleAfter = std::chrono::minutes(30);

// The function that writes the progress record under `key` into the active store: each call
// stores a new record with the percent, the error text, `data` and the time of the write; it is
// active unless the error text is non-empty or the percent is exactly 100.
SetProgressFunc PrepareTaskWithProgress(std::string key, nlohmann::json data = nullptr);

// The work of a task with progress; `ctx` ends when the task set that runs it ends.
using ProgressTask = std::function<Status(const Context& ctx)>;

// Reports 0 percent through `progress` (a failure is returned and the task never runs), then runs
// `task` as a task of `tasks` named `name` and returns at once. When the task ends, `progress`
// gets 100 percent, or 0 percent with the task's error text without trace lines; a task that
// panics counts as failed with the panic's error. Failures of those last writes are DEBUG lines
// only. The task and every progress write get the set's context, so the task is owned by the
// set's owner: destroying the set ends the task's context and joins it.
Status StartTaskWithProgress(common::helpers::jobtasks::TaskSet& tasks, const std::string& name,
                             ProgressTask task, SetProgressFunc progress);

// Reads the record of `key` from the active store. An active record last written more than 30
// minutes ago is cleared (stored as "null") and read as the empty record; a finished record
// (100 percent or an error text) is cleared and returned, so it is seen once. Never-written and
// cleared keys read as the empty record and write nothing.
Result<TaskWithProgressInfo> GetTaskWithProgressInfo(const Context& ctx, std::string_view key);

}  // namespace vesk::plugins::settingsdb
