// The connection test of the SQLite stores: a scratch table created and dropped again.
#pragma once

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::common::sqlitedb {

// Creates the table "foo_bar" (when missing) and drops it, each statement on its own so that the
// table is really made, not only planned; the first failure is returned.
Status CheckScratchTable(const Context& ctx, Conn& conn);

}  // namespace vesk::common::sqlitedb
