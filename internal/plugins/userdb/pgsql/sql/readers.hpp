// Row readers over a source's pool: a ready statement run on the pool that Get gives, its rows as
// records (matched by column name) or as one column's values.
#pragma once

#include <string_view>
#include <vector>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

// Every row as a new record, in row order; an empty list when there is none. Failures traced.
template <typename T>
Result<std::vector<T>> getStructs(const Context& ctx, Registry& registry, std::string_view sourceID,
                                  std::string_view sql, const common::pgdb::Params& params = {}) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(common::trace::Trace(pool.error()));
  auto rows = common::dbi::pgpool::Struct<T>(**pool).Query(ctx, sql, params);
  if (!rows) return Fail(common::trace::Trace(rows.error()));
  return rows;
}

// The first row as a new record. The failure of reading it, no row (pgdb::ErrNoRows) among them,
// comes back as it is, so that callers can answer "no record"; other failures traced.
template <typename T>
Result<T> getOneStruct(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view sql,
                       const common::pgdb::Params& params = {}) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(common::trace::Trace(pool.error()));
  return common::dbi::pgpool::Struct<T>(**pool).QueryOne(ctx, sql, params);
}

// The single column of every row, in row order; an empty list when there is none. Failures
// traced.
template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, Registry& registry, std::string_view sourceID,
                                std::string_view sql, const common::pgdb::Params& params = {}) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(common::trace::Trace(pool.error()));
  auto values = common::dbi::pgpool::Slice<T>(**pool).Query(ctx, sql, params);
  if (!values) return Fail(common::trace::Trace(values.error()));
  return values;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
