// The one value that a statement of the storage's SQL layer answers: a count, a sum, a flag.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The first column of the first row that `sql` answers on `q`, read as T (any type pgdb::Row
// reads); no row is pgdb::ErrNoRows. Failures come back traced.
template <typename T>
Result<T> oneValue(const Context& ctx, common::pgdb::Querier& q, std::string_view sql,
                   const common::pgdb::Params& args = {}) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(common::trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(common::trace::Trace(row.error()));
  auto v = row->template At<T>(0);
  if (!v) return Fail(common::trace::Trace(v.error()));
  return *v;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
