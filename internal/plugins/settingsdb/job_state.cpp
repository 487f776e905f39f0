// The long jobs' state in the active settings store.

#include "internal/plugins/settingsdb/job_state.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::settingsdb {

// Neither function captures anything: the store is looked up inside each call, so a StateStore
// kept by a long job follows a change of the active store.
common::helpers::jobtasks::StateStore JobStateStore() {
  return {
      .load = [](const Context& ctx, const std::string& key) -> Result<std::string> {
        const auto store = Settings.Get();
        if (!store) return Fail(common::trace::Trace(ErrNoSettingsDB));
        // The store's own result, error included, is passed on without another trace line.
        return store->GetString(ctx, key);
      },
      .save = [](const Context& ctx, const std::string& key, const std::string& text) -> Status {
        const auto store = Settings.Get();
        if (!store) return Fail(common::trace::Trace(ErrNoSettingsDB));
        return store->SetString(ctx, key, text);
      },
  };
}

}  // namespace vesk::plugins::settingsdb
