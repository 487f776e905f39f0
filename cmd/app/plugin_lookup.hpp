// Helpers of the plug-in steps: the registry lookup of a plug-in by name and kind, as its kind's
// interface, and the append of an entry to a list that does not hold it yet.
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::cmd::app {

template <typename Interface>
Result<std::shared_ptr<Interface>> pluginOf(const Context& ctx, std::string_view name, int kind) {
  const auto pool = plugins::Pool.Get();
  if (!pool) return Fail(common::trace::Error("plugin registry not loaded"));
  auto p = pool->Get(ctx, name, kind);
  if (!p) return Fail(common::trace::Trace(p.error()));
  auto typed = std::dynamic_pointer_cast<Interface>(*p);
  if (!typed) return Fail(common::trace::Errorf("plugin {} has not the interface of kind {}", name, kind));
  return typed;
}

// Appends `value` to the active store's `list` unless the list holds it already (compared as the
// store keeps entries). The list is read with MustGet, so a store that cannot answer panics, to be
// caught by the step's guard, instead of counting as "not listed" and duplicating the entry.
inline void MustAppendUnlisted(const Context& ctx, const settings::base::StringList& list, std::string_view value) {
  const auto entries = list.MustGet(ctx);
  if (std::find(entries.begin(), entries.end(), plugins::settingsdb::NormalizeListEntry(value)) == entries.end()) {
    list.MustAppend(ctx, value);
  }
}

}  // namespace vesk::cmd::app
