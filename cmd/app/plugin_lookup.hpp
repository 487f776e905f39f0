// Helpers of the plug-in steps: the registry lookup of a plug-in by name and kind, as its kind's
// interface, and the appends of entries to a list that does not hold them yet.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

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

// Appends to the active store's `list` the values it does not hold yet (compared as the store
// keeps entries). The list is read once, with MustGet, so that a store that cannot answer panics,
// to be caught by the step's guard, instead of counting as "not listed" and duplicating the
// entry; a store collecting its writes (settingsdb::WriteBatch) then writes the list whole once,
// whatever the number of values appended.
class UnlistedAppender {
public:
  explicit UnlistedAppender(const settings::base::StringList& list) : list_(list) {}

  void MustAppend(const Context& ctx, std::string_view value) {
    if (!held_) {
      const auto entries = list_.MustGet(ctx);
      held_.emplace(entries.begin(), entries.end());
    }
    if (held_->insert(plugins::settingsdb::NormalizeListEntry(value)).second) list_.MustAppend(ctx, value);
  }

private:
  const settings::base::StringList& list_;
  std::optional<std::unordered_set<std::string>> held_;
};

}  // namespace vesk::cmd::app
