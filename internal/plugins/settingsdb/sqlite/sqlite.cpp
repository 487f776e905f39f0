// The store object: identity, plug-in settings, opening the database, the vacuum guard, Check
// and Close.
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

#include <filesystem>

#include "config/config.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/scratch.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/migrate/migrate.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sqlitedb = common::sqlitedb;

const Error EmptyPoolErr = NewError("pool is empty");

namespace {

// The pragmas every pooled connection runs before its first use. Foreign keys make a removed
// name take its values with it; NORMAL is the lowest synchronous level at which a
// write-ahead-logged database survives a power loss intact.
constexpr std::string_view kPrepare = "PRAGMA foreign_keys = on; PRAGMA synchronous = NORMAL;";

std::string joinPath(std::string_view dir, std::string_view file) {
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace

Result<std::shared_ptr<sqlitedb::Pool>> openPool(std::string_view path) {
  auto uri = sqlitedb::FileURI(path);
  if (!uri) return Fail(trace::Trace(uri.error()));
  auto pool = sqlitedb::Pool::Open(*uri, sqlitedb::kDefaultOpenFlags, poolSize, std::string(kPrepare));
  if (!pool) return Fail(trace::Trace(pool.error()));
  return std::make_shared<sqlitedb::Pool>(std::move(*pool));
}

Result<sqlitedb::PooledConn> takeConn(const Context& ctx, sqlitedb::Pool* pool) {
  if (!pool) return Fail(trace::Trace(EmptyPoolErr));
  auto conn = pool->Take(ctx);
  if (!conn) {
    journal::Debug(conn.error());
    return Fail(trace::Trace(EmptyPoolErr));
  }
  return std::move(*conn);
}

Result<int64_t> scalar(const Context& ctx, sqlitedb::Conn& conn, std::string_view sql, const sqlitedb::Args& args) {
  int64_t out = 0;
  auto st = conn.Exec(ctx, sql, args, [&](const sqlitedb::Stmt& s) -> Status {
    auto v = s.At<std::optional<int64_t>>(0);
    if (!v) return Fail(v.error());
    out = v->value_or(0);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

Result<std::shared_ptr<sqlitedb::Pool>> getSettingsDbDB(const Context& ctx, std::string_view dir) {
  const std::string path = joinPath(dir, dbFileName);
  auto pool = openPool(path);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = migrate::Migrate(ctx, path); !st) return Fail(trace::Trace(st.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = sqlitedb::InWriteTx(ctx, **conn, [&]() -> Status {
    auto count = scalar(ctx, **conn, "select count(*) from system");
    if (!count) return Fail(trace::Trace(count.error()));
    // Every read looks a setting's values up by name_id; without an index each one scans the
    // whole table, which makes copying a large store quadratic. An index is invisible to every
    // other reader of the file, so it is kept outside the numbered migrations.
    if (auto idx = (*conn)->Exec(
            ctx, "create index if not exists idx_param_values_name_id on param_values (name_id, seq)");
        !idx) {
      return Fail(trace::Trace(idx.error()));
    }
    if (*count > 0) return {};
    if (auto ins = (*conn)->Exec(ctx, "insert into system default values"); !ins) return Fail(trace::Trace(ins.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return std::move(*pool);
}

sqliteSetingsDb::sqliteSetingsDb(Options opts) : opts_(std::move(opts)) {}

sqliteSetingsDb::~sqliteSetingsDb() { shutdown(); }

void sqliteSetingsDb::shutdown() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    pool = std::move(pool_);
  }
  // Connections still in use close when their operations put them back.
  if (pool) pool->Close();
}

std::shared_ptr<settingsdb::Plugin> New(Options opts) { return std::make_shared<sqliteSetingsDb>(std::move(opts)); }

// --- Identity and plug-in settings -----------------------------------------------------------

Status sqliteSetingsDb::DelSettings(const Context&, std::string_view) { return Fail(trace::NotImplemented()); }

Result<std::string> sqliteSetingsDb::GetDesc(const Context&) { return std::string(Desc); }

Result<base::SettingsRecord> sqliteSetingsDb::GetEmptySettings(const Context&) {
  return base::SettingsRecord(PathParams{config::Ini.Global.DataDir});
}

Result<std::string> sqliteSetingsDb::GetName(const Context&) { return std::string(Name); }

Result<int> sqliteSetingsDb::GetPType(const Context&) { return PType; }

Result<base::SettingsRecord> sqliteSetingsDb::GetSettings(const Context&, std::string_view) {
  std::lock_guard lock(mu_);
  if (!cfg_) return base::SettingsRecord();
  return base::SettingsRecord(*cfg_);
}

bool sqliteSetingsDb::Init(const Context&) { return true; }

Status sqliteSetingsDb::SetSettings(const Context&, std::string_view, const base::SettingsRecord&) { return {}; }

Status sqliteSetingsDb::Do(const Context&, std::string_view, const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

// --- Opening, checking, closing ----------------------------------------------------------------

Status sqliteSetingsDb::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  const auto dir = params.find("DatabaseDir");
  if (dir == params.end()) return Fail(NewError("global plugin parameter not set"));

  // A store opened again lets go of its earlier database first.
  shutdown();
  {
    std::lock_guard lock(mu_);
    cfg_ = PathParams{dir->second};
  }

  auto opened = getSettingsDbDB(ctx, dir->second);
  if (!opened) return Fail(trace::Trace(opened.error()));
  std::shared_ptr<Pool> pool = std::move(*opened);
  {
    std::lock_guard lock(mu_);
    pool_ = pool;
  }
  if (auto st = settingsDbVacuum(ctx, *pool); !st) return Fail(trace::Trace(st.error()));
  // The hourly purge of expired login sessions (a PurgeJob) starts here once the store keeps
  // sessions; until then every run could only fail.
  return {};
}

Status sqliteSetingsDb::Check(const Context& ctx, std::string_view dir, std::string_view, std::string_view,
                              std::string_view, std::string_view, int) {
  auto pool = openPool(joinPath(dir, "temp.sqlite3"));
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = sqlitedb::InWriteTx(ctx, **conn, [&]() { return sqlitedb::CheckScratchTable(ctx, **conn); });
  conn->Release();
  (*pool)->Close();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status sqliteSetingsDb::Close(const Context&) {
  shutdown();
  return {};
}

// --- The vacuum guard and the connection of an operation ----------------------------------------

std::shared_ptr<sqlitedb::Pool> sqliteSetingsDb::pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

Status sqliteSetingsDb::settingsDbVacuum(const Context& ctx, Pool& pool) {
  auto conn = takeConn(ctx, &pool);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto due = [&]() -> Result<bool> {
    // No system row reads as a vacuum long ago.
    auto t = scalar(ctx, **conn, "select vacuum_time from system limit 1");
    if (!t) return Fail(trace::Trace(t.error()));
    return *t + vacuumPeriodSec < opts_.now().Unix();
  };
  auto first = due();
  if (!first) return Fail(trace::Trace(first.error()));
  if (!*first) return {};
  // Operations that find the period over at the same moment vacuum once: the others wait here
  // and then see the new time.
  std::lock_guard lock(vacuumMu_);
  auto again = due();
  if (!again) return Fail(trace::Trace(again.error()));
  if (!*again) return {};
  if (auto st = (*conn)->Exec(ctx, "vacuum"); !st) return Fail(trace::Trace(st.error()));
  if (auto st = (*conn)->Exec(ctx, "update system set vacuum_time = ?", {opts_.now().Unix()}); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<sqlitedb::PooledConn> sqliteSetingsDb::guardedConn(const Context& ctx) {
  const auto p = pool();
  if (!p) return Fail(trace::Trace(EmptyPoolErr));
  if (auto st = settingsDbVacuum(ctx, *p); !st) return Fail(trace::Trace(st.error()));
  auto conn = takeConn(ctx, p.get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  return std::move(*conn);
}

Status sqliteSetingsDb::write(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = sqlitedb::InWriteTx(ctx, **conn, [&] { return fn(**conn); }); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite
