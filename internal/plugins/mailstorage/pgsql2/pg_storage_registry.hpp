// Helpers of the plug-in object's operations: the storage registry that Init makes, and a
// result with the caller's trace line.
#pragma once

#include <memory>
#include <source_location>

#include "internal/common/errors/error.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

// The registry of the storage databases; an error before Init made it.
inline Result<pool::Pool*> registry(const std::unique_ptr<pool::Pool>& pools,
                                    std::source_location loc = std::source_location::current()) {
  if (!pools) return Fail(common::trace::Error("pgStorage is not initialised", loc));
  return pools.get();
}

// `r` with the caller's trace line on its error.
template <typename T>
Result<T> traced(Result<T> r, std::source_location loc = std::source_location::current()) {
  if (!r) return Fail(common::trace::Trace(r.error(), loc));
  return r;
}

}  // namespace vesk::plugins::mailstorage::pgsql2
