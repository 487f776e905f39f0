#include "internal/common/pgdb/cursor.hpp"

#include <fmt/format.h>

#include "internal/common/pgdb/ident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace {

Status readAll(const Context& ctx, Tx& tx, std::string_view fetch, const std::function<Status(const Row&)>& fn) {
  for (;;) {
    auto rows = tx.Query(ctx, fetch);
    if (!rows) return Fail(trace::Trace(rows.error()));
    if (rows->Empty()) return {};
    for (const Row row : *rows) {
      if (auto st = fn(row); !st) return Fail(trace::Trace(st.error()));
    }
  }
}

}  // namespace

Status EachRowByCursor(const Context& ctx, Tx& tx, std::string_view name, std::string_view query,
                       const Params& params, size_t batch, const std::function<Status(const Row&)>& fn) {
  auto cursor = CheckedIdentifier(name);
  if (!cursor) return Fail(trace::Trace(cursor.error()));
  if (batch == 0) return Fail(trace::Errorf("cursor {}: a batch of 0 rows", *cursor));
  if (auto r = tx.Exec(ctx, fmt::format("declare {} no scroll cursor for {}", *cursor, query), params); !r) {
    return Fail(trace::Trace(r.error()));
  }
  const Status read = readAll(ctx, tx, fmt::format("fetch forward {} from {}", batch, *cursor), fn);
  const std::string close = fmt::format("close {}", *cursor);
  if (!read) {
    // After a failed statement or an ended context the transaction can run nothing more, and its
    // end closes the cursor; after a failure of `fn` it is still open and is closed here.
    if (!ctx.Done()) (void)tx.Exec(ctx, close);
    return Fail(trace::Trace(read.error()));
  }
  if (auto r = tx.Exec(ctx, close); !r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::common::pgdb
