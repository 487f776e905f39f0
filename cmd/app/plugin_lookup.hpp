// The registry lookup of the plug-in steps: a plug-in by name and kind, as its kind's interface.
#pragma once

#include <memory>
#include <string_view>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/plugin_engine.hpp"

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

}  // namespace vesk::cmd::app
