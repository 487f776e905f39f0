/*
 * Wraps the embedded migrations in a file source and hands it, with the caller's connection, to
 * the shared SQLite runner; if the source cannot be built, the database is not touched.
 */
#include "internal/plugins/smtpqueue/sqlitefiles/migrate/migrate.hpp"

#include "internal/common/migrate/sqlite.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::migrate {

namespace trace = common::trace;

Status Migrate(const Context& ctx, common::sqlitedb::Conn& conn) {
  auto source = common::migrate::FileSource::New(migrateFS());
  if (!source) return Fail(trace::Trace(source.error()));
  if (auto out = common::migrate::UpSQLite(ctx, conn, *source); !out) {
    return Fail(trace::Trace(out.error()));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::migrate
