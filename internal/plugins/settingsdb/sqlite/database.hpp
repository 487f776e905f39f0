// The store's database file and connections, shared by the store's source files and its tests.
#pragma once

#include <memory>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/arg.hpp"
#include "internal/common/sqlitedb/pool.hpp"

namespace vesk::plugins::settingsdb::sqlite {

// The pool of five connections on the database file at `path` (escaped into a "file:" URI):
// read-write, created when missing, write-ahead log; each connection turns foreign keys on and
// sets synchronous NORMAL before its first use.
Result<std::shared_ptr<common::sqlitedb::Pool>> openPool(std::string_view path);

// A connection of `pool` (which may be null), waiting as long as `ctx` allows; EmptyPoolErr,
// traced, when none can be had (the reason is written as a DEBUG line).
Result<common::sqlitedb::PooledConn> takeConn(const Context& ctx, common::sqlitedb::Pool* pool);

// Whether the database file at `path` exists and this process may not write it.
bool readOnlyFile(std::string_view path);

// A pool of read-only connections on the existing database file at `path`. A write-ahead-logged
// database needs its "-shm" file to be read; when that is missing and the folder is not writable
// either, no process has the database open, and it is read as immutable.
Result<std::shared_ptr<common::sqlitedb::Pool>> openReadOnlyPool(std::string_view path);

// Opens "settingsdb.sqlite3" in `dir`: the pool, the migrations, and the one row of `system`;
// a read-only file only when its schema is current.
Result<std::shared_ptr<common::sqlitedb::Pool>> getSettingsDbDB(const Context& ctx, std::string_view dir);

// The integer in the first column of the last row a statement yields (count(), max(), a single
// column); 0 when it yields no row or NULL.
Result<int64_t> scalar(const Context& ctx, common::sqlitedb::Conn& conn, std::string_view sql,
                       const common::sqlitedb::Args& args = {});

}  // namespace vesk::plugins::settingsdb::sqlite
