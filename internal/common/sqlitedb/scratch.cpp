/*
 * Proves that a connection can change its database by creating and dropping a table; outside a
 * transaction each statement commits on its own.
 */
#include "internal/common/sqlitedb/scratch.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

Status CheckScratchTable(const Context& ctx, Conn& conn) {
  if (auto st = conn.Exec(ctx, "create table if not exists foo_bar (id integer primary key, name text not null)"); !st) {
    return Fail(trace::Trace(st.error()));
  }
  if (auto st = conn.Exec(ctx, "drop table foo_bar"); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::common::sqlitedb
