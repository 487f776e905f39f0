// The plug-in loader.

#include "internal/loader/loader.hpp"

#include <vector>

#include "internal/common/errors/errors.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/pool/pool.hpp"

namespace vesk::loader {

namespace trace = common::trace;
namespace errs = common::errors;
using common::journal::Debug;

namespace {

// Registers `plugin` under the name and kind it reports.
Status Register(const Context& ctx, plugins::PluginEngine& registry,
                const std::shared_ptr<plugins::base::Plugin>& plugin) {
  // Caught before GetName is called through the pointer; a factory that returns null and an empty
  // factory both end here.
  if (!plugin) return Fail(trace::Error("plugin factory made no object"));
  const auto name = plugin->GetName(ctx);
  if (!name) return Fail(trace::Trace(name.error()));
  const auto kind = plugin->GetPType(ctx);
  if (!kind) return Fail(trace::Trace(kind.error()));
  // The registry can still refuse an object, for example one that does not implement the interface
  // of the kind it reports.
  if (auto st = registry.Set(ctx, *name, *kind, plugin); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace

Status LoadPlugins(const Context& ctx, std::span<const PluginFactory> factories) {
  const auto registry = plugins::pool::NewPluginPool();
  // Set before it is filled, so readers of plugins::Pool see this registry while plug-ins are
  // still being added.
  plugins::Pool.Set(registry);

  std::vector<std::shared_ptr<plugins::base::Plugin>> objects;
  objects.reserve(factories.size());
  // Calling an empty std::function would throw, so an empty factory yields null, which Register
  // turns into an error.
  for (const auto& factory : factories) objects.push_back(factory ? factory() : nullptr);
  for (const auto& plugin : objects) {
    if (auto st = Register(ctx, *registry, plugin); !st) Debug(st.error());
  }

  // One bad user directory among three is tolerated; if it was the only one, the count is 0 and
  // the load fails.
  if (registry->UserDBPluginCount(ctx) == 0) return Fail(errs::ErrPluginsUserDBNotLoadedAny);
  if (registry->MailstoragePluginCount(ctx) == 0) {
    return Fail(errs::ErrPluginsMailstorageNotLoadedAny);
  }
  if (registry->SmtpQueuePluginCount(ctx) == 0) {
    return Fail(errs::ErrPluginsSmtpQueueNotLoadedAny);
  }
  if (registry->SettingsDbPluginCount(ctx) == 0) {
    return Fail(errs::ErrPluginsSettingsDbNotLoadedAny);
  }
  registry->Init(ctx);
  return {};
}

}  // namespace vesk::loader
