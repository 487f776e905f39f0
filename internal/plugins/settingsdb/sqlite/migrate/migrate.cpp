#include "internal/plugins/settingsdb/sqlite/migrate/migrate.hpp"

#include <string>

#include <fmt/format.h>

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

namespace {

// The version of the last embedded migration.
Result<int64_t> lastVersion() {
  auto source = common::migrate::FileSource::New(migrateFS());
  if (!source) return Fail(trace::Trace(source.error()));
  auto last = source->First();
  if (!last) return Fail(trace::Trace(last.error()));
  for (auto next = source->Next(*last); next; next = source->Next(*last)) last = next;
  return static_cast<int64_t>(*last);
}

struct SchemaState {
  bool versioned = false;  // the version table exists and holds a row
  int64_t version = 0;
  bool dirty = false;
};

// The runner's record of the schema, read without changing anything.
Result<SchemaState> readState(const Context& ctx, common::sqlitedb::Conn& conn) {
  SchemaState state;
  bool table = false;
  auto st = conn.Exec(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'", {},
                      [&](const common::sqlitedb::Stmt&) -> Status {
                        table = true;
                        return {};
                      });
  if (!st) return Fail(trace::Trace(st.error()));
  if (!table) return state;
  st = conn.Exec(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1", {},
                 [&](const common::sqlitedb::Stmt& s) -> Status {
                   auto v = s.At<int64_t>(0);
                   auto d = s.At<int64_t>(1);
                   if (!v || !d) return Fail(v ? d.error() : v.error());
                   state = {true, *v, *d != 0};
                   return {};
                 });
  if (!st) return Fail(trace::Trace(st.error()));
  return state;
}

}  // namespace

Status CheckCurrent(const Context& ctx, common::sqlitedb::Conn& conn) {
  auto last = lastVersion();
  if (!last) return Fail(trace::Trace(last.error()));
  auto state = readState(ctx, conn);
  if (!state || !state->versioned || state->dirty || state->version != *last) {
    return Fail(trace::Errorf("the read-only database is not at schema version {} and cannot be brought there", *last));
  }
  return {};
}

Status CheckAtLeast(const Context& ctx, common::sqlitedb::Conn& conn, int64_t needed) {
  auto last = lastVersion();
  if (!last) return Fail(trace::Trace(last.error()));
  auto state = readState(ctx, conn);
  if (!state) return Fail(trace::Trace(state.error()));
  if (!state->versioned) {
    return Fail(trace::Errorf("has no schema version, older than version {} that is needed: run the mail server "
                              "once to upgrade it",
                              needed));
  }
  // A dirty version is one whose migration began and did not end: only the one before is whole.
  const int64_t whole = state->dirty ? state->version - 1 : state->version;
  const std::string found = fmt::format("is at schema version {}{}", state->version,
                                        state->dirty ? " (left unfinished by a failed upgrade)" : "");
  if (whole < needed) {
    return Fail(trace::Errorf("{}, older than version {} that is needed: run the mail server once to upgrade it",
                              found, needed));
  }
  if (state->version > *last) {
    return Fail(trace::Errorf("{}, newer than version {}, the last one this program knows", found, *last));
  }
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite::migrate
