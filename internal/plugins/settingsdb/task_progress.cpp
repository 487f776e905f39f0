/*
 * Keeps the progress of background tasks in the settings store, as one JSON record per key. A
 * progress function bound to a key replaces the whole record on each call; the runner calls it
 * before the task starts and again when it ends. Reading a record also tidies up: finished, failed
 * and stale records are cleared. Every read and write needs a store in the global Settings and
 * otherwise fails with ErrNoSettingsDB.
 */
#include "internal/plugins/settingsdb/task_progress.hpp"

#include <optional>

#include "internal/common/journal/journal.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::settingsdb {

namespace journal = common::journal;
namespace trace = common::trace;
using common::helpers::jobtasks::DebugOnFailure;

namespace {

// Stamps `info` with the current time and writes it under `key`; no record writes "null".
Status setTaskWithProgressInfo(const Context& ctx, std::string_view key,
                               std::optional<TaskWithProgressInfo> info) {
  std::string text = "null";
  if (info) {
    info->LastUpdate = Now();
    auto j = ToJSON(*info);
    if (!j) return Fail(trace::Trace(j.error()));
    // Invalid UTF-8 in an error text becomes U+FFFD instead of failing the write.
    text = j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const auto store = Settings.Get();
  if (!store) return Fail(trace::Trace(ErrNoSettingsDB));
  if (auto s = store->SetString(ctx, key, text); !s) return Fail(trace::Trace(s.error()));
  return {};
}

// An empty text, as an unset key gives, means no task and yields a default record; it is caught
// before parsing because "" is not valid JSON.
Result<TaskWithProgressInfo> getTaskWithProgressInfo(const Context& ctx, std::string_view key) {
  const auto store = Settings.Get();
  if (!store) return Fail(trace::Trace(ErrNoSettingsDB));
  auto text = store->GetString(ctx, key);
  if (!text) return Fail(trace::Trace(text.error()));
  if (text->empty()) return TaskWithProgressInfo{};
  auto j = ParseJSON(*text);
  if (!j) return Fail(trace::Trace(j.error()));
  auto info = DecodeTaskWithProgressInfo(*j);
  if (!info) return Fail(trace::Trace(info.error()));
  return info;
}

}  // namespace

SetProgressFunc PrepareTaskWithProgress(std::string key, nlohmann::json data) {
  return [key = std::move(key), data = std::move(data)](
             const Context& ctx, double percent, std::string_view errorText) -> Status {
    TaskWithProgressInfo info;
    info.Percent = percent;
    info.Error = std::string(errorText);
    info.Data = data;
    // (0, "") and (99.9, "") count as running; (100, "") and any call with an error text count as
    // ended.
    info.Active = errorText.empty() && percent != 100;
    return setTaskWithProgressInfo(ctx, key, std::move(info));
  };
}

Status StartTaskWithProgress(common::helpers::jobtasks::TaskSet& tasks, const std::string& name,
                             ProgressTask task, SetProgressFunc progress) {
  const Context& ctx = tasks.Ctx();
  // Written before the task is handed over, so a reader sees it as active at once; if this write
  // fails, the task is not started.
  if (auto s = progress(ctx, 0, ""); !s) return Fail(trace::Trace(s.error()));
  auto run = [&ctx, task = std::move(task), progress = std::move(progress)] {
    Error failed;
    // A panic becomes an ordinary error, so the closing record is still written.
    const Error panicked = common::noerrors::PanicToError([&] {
      if (auto s = task(ctx); !s) failed = s.error();
    });
    if (panicked) failed = panicked;
    if (failed) {
      journal::Debug(trace::Trace(failed));
      // The journal gets the traced error, the record only the plain message.
      DebugOnFailure(progress(ctx, 0, trace::UnTrace(failed).Message()));
    } else {
      DebugOnFailure(progress(ctx, 100, ""));
    }
  };
  if (auto s = tasks.Run(name, std::move(run)); !s) return Fail(trace::Trace(s.error()));
  return {};
}

Result<TaskWithProgressInfo> GetTaskWithProgressInfo(const Context& ctx, std::string_view key) {
  auto info = getTaskWithProgressInfo(ctx, key);
  if (!info) return Fail(trace::Trace(info.error()));
  // An active record this old is taken as abandoned, so a running task must report more often than
  // kTaskProgressStaleAfter.
  if (info->Active && info->LastUpdate < Now().Add(-kTaskProgressStaleAfter)) {
    if (auto s = setTaskWithProgressInfo(ctx, key, std::nullopt); !s) {
      return Fail(trace::Trace(s.error()));
    }
    return TaskWithProgressInfo{};
  }
  // The outcome is handed out once: the stored record is cleared, while the caller still gets the
  // copy read before.
  if (info->Percent == 100 || !info->Error.empty()) {
    if (auto s = setTaskWithProgressInfo(ctx, key, std::nullopt); !s) {
      return Fail(trace::Trace(s.error()));
    }
  }
  return info;
}

}  // namespace vesk::plugins::settingsdb
