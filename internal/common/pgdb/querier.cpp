/*
 * Builds the row-count and row-by-row forms of a statement on the virtual query that each runner
 * supplies.
 */
#include "internal/common/pgdb/querier.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

Result<int64_t> Querier::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = query(ctx, sql, params);
  if (!rows) return Fail(trace::Trace(rows.error()));
  return rows->RowsAffected();
}

Status Querier::EachRow(const Context& ctx, std::string_view sql, const Params& params,
                        const std::function<Status(const Row&)>& fn) {
  auto rows = query(ctx, sql, params);
  if (!rows) return Fail(trace::Trace(rows.error()));
  // The whole result is already in memory, so an early stop saves calls of `fn` but no work on the
  // server.
  for (const Row row : *rows) {
    if (auto st = fn(row); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::common::pgdb
