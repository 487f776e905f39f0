// The process root context, for work that outlives the request that starts it.
#pragma once

#include "internal/common/context/context.hpp"

namespace vesk::common::helpers {

// Context value keys: a context that is the root carries true under the first; a context derived
// for a request carries the root under the second.
inline constexpr const char* kIsRootContextKey = "vesk_is_root_context";
inline constexpr const char* kRootContextKey = "vesk_root_context";

// `ctx` itself when it (or an ancestor) carries true under "vesk_is_root_context"; otherwise the
// Context stored under "vesk_root_context"; otherwise a traced error.
Result<Context> GetRootCtx(const Context& ctx);

}  // namespace vesk::common::helpers
