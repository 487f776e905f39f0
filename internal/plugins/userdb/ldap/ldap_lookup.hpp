// What every directory operation of the plug-in shares: a connection of its own for the call,
// closed on every way out, and the cache in front of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::userdb::ldap {

// Opens a connection for the source, runs `query` on it (returning a V or a Result<V>) and
// closes it. `complete`, when given, tells whether every search of the query succeeded.
template <typename V, typename Query>
Result<V> uncachedLookup(const Context& ctx, std::string_view sourceId, Query&& query,
                         bool* complete = nullptr) {
  auto conn = udb::OpenConnection(ctx, sdbPluginRoot, sourceId);
  if (!conn) return Fail(common::trace::Trace(conn.error()));
  Result<V> r = query(*conn);
  if (!r) return Fail(common::trace::Trace(r.error()));
  if (complete) *complete = conn->FailedSearches == 0;
  return r;
}

// A live entry of `key`, or the query's answer, stored for ttl() (read only then) unless one of
// its searches failed. Errors are never stored.
template <typename V, typename TTL, typename Query>
Result<V> cachedLookup(const Context& ctx, std::string_view sourceId, lapsekeep::Cache<V>& cache,
                       const std::string& key, TTL&& ttl, Query&& query) {
  if (auto hit = cache.GetValue(key)) return std::move(*hit);
  bool complete = false;
  auto r = uncachedLookup<V>(ctx, sourceId, query, &complete);
  if (!r) return Fail(common::trace::Trace(r.error()));
  if (complete) cache.Set(key, *r, ttl());
  return r;
}

}  // namespace vesk::plugins::userdb::ldap
