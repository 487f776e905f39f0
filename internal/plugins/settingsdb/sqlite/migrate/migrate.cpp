#include "internal/plugins/settingsdb/sqlite/migrate/migrate.hpp"

#include <string>

#include "internal/common/migrate/sqlite.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::settingsdb::sqlite::migrate {

namespace trace = common::trace;

Status Migrate(const Context& ctx, std::string_view dbPath) {
  // NORMAL is the lowest synchronous level at which a write-ahead-logged database survives a
  // power loss intact.
  const std::string pragmas[] = {"journal_mode=WAL", "foreign_keys=1", "synchronous=NORMAL"};
  auto conn = common::sqlitedb::Conn::OpenPath(dbPath, pragmas);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto source = common::migrate::FileSource::New(migrateFS());
  if (!source) return Fail(trace::Trace(source.error()));
  // The connection closes when it goes out of scope; SQLite reports nothing worth a line then.
  if (auto out = common::migrate::UpSQLite(ctx, *conn, *source); !out) return Fail(trace::Trace(out.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite::migrate
