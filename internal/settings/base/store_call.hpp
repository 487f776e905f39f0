// How setting handles and name-keyed accessors reach the active settings store: the error form
// adds one trace line to a failure, the panicking form panics with the traced error.
#pragma once

#include <expected>
#include <functional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "internal/common/errors/error.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::settings::base {

// `op` applied to the active store, as the store answered; "no settings db" with no active store.
template <typename Op>
auto CallActive(Op&& op) -> std::invoke_result_t<Op, plugins::settingsdb::Plugin&> {
  const auto store = plugins::settingsdb::Settings.Get();
  if (!store) return Fail(plugins::settingsdb::ErrNoSettingsDB);
  return std::invoke(std::forward<Op>(op), *store);
}

// CallActive with one trace line for `loc` added to a failure.
template <typename Op>
auto OnStore(Op&& op, std::source_location loc = std::source_location::current())
    -> std::invoke_result_t<Op, plugins::settingsdb::Plugin&> {
  auto r = CallActive(std::forward<Op>(op));
  if (!r) return Fail(common::trace::Trace(r.error(), loc));
  return r;
}

// The value of `r`; a failure panics with its error, one trace line for `loc` added.
template <typename T>
T MustValue(std::expected<T, Error> r, std::source_location loc = std::source_location::current()) {
  if (!r) common::noerrors::RaisePanic(common::trace::Trace(r.error(), loc));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vesk::settings::base
