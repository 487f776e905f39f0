// The end of a run: the plug-ins' background work stops, and every thread has ended before the
// process ends.
#include "cmd/app/app.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"

namespace vesk::cmd::app {

namespace base = plugins::base;

void Shutdown() {
  const Context ctx = Context::Background();
  std::vector<std::shared_ptr<base::Plugin>> stores;
  std::vector<std::shared_ptr<base::Plugin>> queues;
  if (const auto registry = plugins::Pool.Get()) {
    if (auto all = registry->GetAll(ctx, base::PTypeSettingsDB)) stores = std::move(*all);
    if (auto all = registry->GetAll(ctx, base::PTypeSmtpQueue)) queues = std::move(*all);
  }
  for (const auto& p : stores) {
    if (auto store = std::dynamic_pointer_cast<plugins::settingsdb::Plugin>(p)) {
      if (auto st = store->Close(ctx); !st) common::journal::Debug(st.error());
    }
  }
  for (const auto& p : queues) {
    if (auto queue = std::dynamic_pointer_cast<plugins::smtpqueue::Plugin>(p)) {
      if (auto st = queue->Close(ctx); !st) common::journal::Debug(st.error());
    }
  }
  stores.clear();
  queues.clear();
  // The last references: each plug-in's destructor joins the threads it still runs (cache
  // loops, pool maintainers, jobs), so none of them outlives the objects it uses.
  SourceSettings.reset();
  TargetSettings.reset();
  plugins::settingsdb::Settings.Set(nullptr);
  plugins::Pool.Set(nullptr);
}

}  // namespace vesk::cmd::app
