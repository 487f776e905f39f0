#include "internal/common/helpers/root_ctx.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {

Result<Context> GetRootCtx(const Context& ctx) {
  if (const std::any* v = ctx.Value(kIsRootContextKey)) {
    if (const bool* isRoot = std::any_cast<bool>(v); isRoot && *isRoot) return ctx;
  }
  if (const std::any* v = ctx.Value(kRootContextKey)) {
    if (const Context* root = std::any_cast<Context>(v)) return *root;
  }
  return Fail(trace::Error("the context carries no root context"));
}

}  // namespace vesk::common::helpers
