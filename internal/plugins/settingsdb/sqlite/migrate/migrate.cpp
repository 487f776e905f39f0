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

Status CheckCurrent(const Context& ctx, common::sqlitedb::Conn& conn) {
  auto source = common::migrate::FileSource::New(migrateFS());
  if (!source) return Fail(trace::Trace(source.error()));
  auto last = source->First();
  if (!last) return Fail(trace::Trace(last.error()));
  for (auto next = source->Next(*last); next; next = source->Next(*last)) last = next;
  std::optional<int64_t> version;
  bool dirty = false;
  auto st = conn.Exec(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1", {},
                      [&](const common::sqlitedb::Stmt& s) -> Status {
                        auto v = s.At<int64_t>(0);
                        auto d = s.At<int64_t>(1);
                        if (!v || !d) return Fail(v ? d.error() : v.error());
                        version = *v;
                        dirty = *d != 0;
                        return {};
                      });
  if (!st || !version || dirty || *version != static_cast<int64_t>(*last)) {
    return Fail(trace::Errorf("the read-only database is not at schema version {} and cannot be brought there", *last));
  }
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite::migrate
