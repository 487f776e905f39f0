// The store object: identity, plug-in settings, opening the database, the vacuum guard, Check
// and Close.
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/migrate/migrate.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sqlitedb = common::sqlitedb;

// The extern declaration in the header gives this const object external linkage; without it a
// namespace-scope const would be private to this translation unit. takeConn and guardedConn both
// fail with it, so callers match one error for a closed store and for a failed take.
const Error EmptyPoolErr = NewError("pool is empty");

namespace {

// The pragmas every pooled connection runs before its first use. Foreign keys make a removed
// name take its values with it; NORMAL is the lowest synchronous level at which a
// write-ahead-logged database survives a power loss intact.
constexpr std::string_view kPrepare = "PRAGMA foreign_keys = on; PRAGMA synchronous = NORMAL;";

// An empty dir yields just the file name, which is relative to the working directory; "/data"
// gives "/data/settingsdb.sqlite3". An absolute file would replace dir altogether, so callers pass
// bare names.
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

// Every failed take is reported as EmptyPoolErr, whatever the cause. The real error goes only to
// the journal at debug level, so look there when "pool is empty" comes from a store that is open.
Result<sqlitedb::PooledConn> takeConn(const Context& ctx, sqlitedb::Pool* pool) {
  if (!pool) return Fail(trace::Trace(EmptyPoolErr));
  auto conn = pool->Take(ctx);
  if (!conn) {
    journal::Debug(conn.error());
    return Fail(trace::Trace(EmptyPoolErr));
  }
  return std::move(*conn);
}

// Runs a query for a single integer. A NULL and an empty result both come back as 0, and with
// several rows the last one wins, so callers add "limit 1" or use count(*). settingsDbVacuum
// relies on the 0 for a missing row.
Result<int64_t> scalar(const Context& ctx, sqlitedb::Conn& conn, std::string_view sql, const sqlitedb::Args& args) {
  int64_t out = 0;
  auto st = conn.ExecCached(ctx, sql, args, [&](const sqlitedb::Stmt& s) -> Status {
    auto v = s.At<std::optional<int64_t>>(0);
    if (!v) return Fail(v.error());
    out = v->value_or(0);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

// True only for a file that exists and can't be written. A missing file gives false, which sends
// getSettingsDbDB down the branch that creates the database.
bool readOnlyFile(std::string_view path) {
  const std::string p(path);
  return ::access(p.c_str(), F_OK) == 0 && ::access(p.c_str(), W_OK) != 0;
}

Result<std::shared_ptr<sqlitedb::Pool>> openReadOnlyPool(std::string_view path) {
  const std::string p(path);
  const std::filesystem::path parent = std::filesystem::path(p).parent_path();
  // A bare file name has an empty parent, and access("") would fail even in a writable working
  // directory, so "." stands in for it.
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
  std::string shm = p;
  shm.append("-shm");
  // Readers of a write-ahead-logged database share an index in the "-shm" file. It must either
  // exist already or be creatable in the folder; otherwise a plain read-only open can't read such
  // a database.
  const bool shmUsable = ::access(shm.c_str(), F_OK) == 0 || ::access(folder.c_str(), W_OK) == 0;
  // With immutable=1 SQLite takes no locks and doesn't look for changes, so it needs no "-shm"
  // file, but it is correct only while nobody modifies the database. That is why it is the
  // fallback and mode=ro the first choice.
  auto uri = sqlitedb::FileURI(path, shmUsable ? "mode=ro" : "immutable=1");
  if (!uri) return Fail(trace::Trace(uri.error()));
  // The URI flag is needed for SQLite to interpret the mode or immutable parameter in the name
  // instead of treating it as part of a file name.
  auto pool = sqlitedb::Pool::Open(*uri, sqlitedb::OpenFlags::ReadOnly | sqlitedb::OpenFlags::URI |
                                             sqlitedb::OpenFlags::NoMutex,
                                   poolSize, "PRAGMA foreign_keys = on;");
  if (!pool) return Fail(trace::Trace(pool.error()));
  return std::make_shared<sqlitedb::Pool>(std::move(*pool));
}

Status CheckHoldsSettings(const Context& ctx, std::string_view dir) {
  const std::string path = joinPath(dir, dbFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing directory. Other stat failures, such as a folder that may not
    // be searched, keep the system's text so that they aren't mistaken for an absent file.
    if (errno == ENOENT) return Fail(trace::Errorf("{} does not exist", path));
    return Fail(trace::Errorf("{}: {}", path, std::strerror(errno)));
  }
  // SQLite accepts a zero-length file as a valid database without tables, so the size is tested
  // here to give the more exact message.
  if (st.st_size == 0) return Fail(trace::Errorf("{} is empty", path));
  auto pool = openReadOnlyPool(path);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  // The table is looked up in the schema first because counting rows of a missing table would be
  // an SQL error. A foreign database without "names" therefore ends as "holds no settings", just
  // like one whose table has no rows.
  auto tables = scalar(ctx, **conn, "select count(*) from sqlite_master where type = 'table' and name = 'names'");
  if (!tables) return Fail(trace::Trace(tables.error()));
  int64_t names = 0;
  if (*tables > 0) {
    auto count = scalar(ctx, **conn, "select count(*) from names");
    if (!count) return Fail(trace::Trace(count.error()));
    names = *count;
  }
  // The connection goes back before the pool is closed, and both happen before the verdict, so
  // neither outcome leaves the file open.
  conn->Release();
  (*pool)->Close();
  if (names == 0) return Fail(trace::Errorf("{} holds no settings", path));
  return {};
}

namespace {

// A database this process may only read: usable as it is when its schema is current.
Result<std::shared_ptr<sqlitedb::Pool>> openReadOnly(const Context& ctx, const std::string& path) {
  auto pool = openReadOnlyPool(path);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Migrating would need write access, so an outdated schema can only be refused. The path is put
  // in front of the message, and the original error stays wrapped for matching.
  if (auto st = migrate::CheckCurrent(ctx, **conn); !st) {
    return Fail(trace::Trace(WrapError(fmt::format("{}: {}", path, st.error().Message()), st.error())));
  }
  return std::move(*pool);
}

}  // namespace

// Picks one of two ways to open. A file that exists but isn't writable is only checked; anything
// else, including a missing file, is opened for writing, migrated and given its system row. The
// migrations must come before the count below, which needs the "system" table.
Result<std::shared_ptr<sqlitedb::Pool>> getSettingsDbDB(const Context& ctx, std::string_view dir) {
  const std::string path = joinPath(dir, dbFileName);
  if (readOnlyFile(path)) return openReadOnly(ctx, path);
  auto pool = openPool(path);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = migrate::Migrate(ctx, path); !st) return Fail(trace::Trace(st.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Count and insert share one write transaction, so two processes opening a new database can't
  // both see 0 and add two rows. The row must exist: the vacuum guard stores its time with an
  // update, which would change nothing in an empty table, and every operation would then vacuum
  // again.
  auto st = sqlitedb::InWriteTx(ctx, **conn, [&]() -> Status {
    auto count = scalar(ctx, **conn, "select count(*) from system");
    if (!count) return Fail(trace::Trace(count.error()));
    if (*count > 0) return {};
    if (auto ins = (*conn)->Exec(ctx, "insert into system default values"); !ins) return Fail(trace::Trace(ins.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return std::move(*pool);
}

sqliteSetingsDb::sqliteSetingsDb(Options opts) : opts_(std::move(opts)) {}

// The purge job's callback captures this, so the job has to end while all members are alive. Left
// to member destruction, vacuumMu_ and locks_ would go before job_, as they are declared after it.
sqliteSetingsDb::~sqliteSetingsDb() { shutdown(); }

// Job and pool are moved out under mu_ and ended after it is released, so no other caller waits on
// mu_ meanwhile. A second call finds both null and does nothing, which lets Open, OpenSource,
// Close and the destructor all call it freely.
void sqliteSetingsDb::shutdown() {
  std::unique_ptr<PurgeJob> job;
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    job = std::move(job_);
    pool = std::move(pool_);
    snapshot_.reset();
  }
  // The job goes before the pool is closed, because its purge works on this store's database.
  job.reset();
  // Connections still in use close when their operations put them back.
  if (pool) pool->Close();
}

// Shared ownership is required, not just convenient: the class derives from
// enable_shared_from_this, and the ban list objects work only over a store held by a shared_ptr.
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

  // A store opened again lets go of its earlier database and job first.
  shutdown();
  {
    std::lock_guard lock(mu_);
    // Recorded before the database is opened, so GetSettings reports the requested directory even
    // when the open then fails.
    cfg_ = PathParams{dir->second};
  }

  // This is the same test getSettingsDbDB uses to choose its branch; it is made here too because
  // the returned pool doesn't tell which branch was taken.
  const bool readOnly = readOnlyFile(joinPath(dir->second, dbFileName));
  auto opened = getSettingsDbDB(ctx, dir->second);
  if (!opened) return Fail(trace::Trace(opened.error()));
  std::shared_ptr<Pool> pool = std::move(*opened);
  {
    std::lock_guard lock(mu_);
    pool_ = pool;
    // Set before the vacuum guard runs, since the guard reads it: a true left over from an earlier
    // OpenSource would make it skip a writable database.
    readOnly_ = readOnly;
  }
  // Nothing in a file the process may not write can be vacuumed or purged.
  if (readOnly) return {};
  if (auto st = settingsDbVacuum(ctx, *pool); !st) return Fail(trace::Trace(st.error()));

  // A purge has no caller to report to, so its failure only leaves a debug line.
  auto job = std::make_unique<PurgeJob>(ctx, opts_.purgeInterval, [this](const Context& jobCtx) {
    if (auto st = DropExpiredAuthSessions(jobCtx); !st) journal::Debug(st.error());
  });
  std::lock_guard lock(mu_);
  job_ = std::move(job);
  return {};
}

Status sqliteSetingsDb::OpenSource(const Context& ctx, const std::map<std::string, std::string>& params) {
  const auto dir = params.find("DatabaseDir");
  if (dir == params.end()) return Fail(NewError("global plugin parameter not set"));
  shutdown();
  {
    std::lock_guard lock(mu_);
    cfg_ = PathParams{dir->second};
  }
  // Runs after shutdown, so when the check refuses the directory the store is left closed rather
  // than still serving its former database.
  if (auto st = CheckHoldsSettings(ctx, dir->second); !st) return Fail(trace::Trace(st.error()));
  const std::string path = joinPath(dir->second, dbFileName);
  auto pool = openReadOnlyPool(path);
  if (!pool) return Fail(trace::Trace(pool.error()));
  {
    auto conn = takeConn(ctx, pool->get());
    if (!conn) return Fail(trace::Trace(conn.error()));
    // Unlike Open, which demands the current schema of a read-only file, a source may be older,
    // down to sourceSchemaVersion, because only its settings tables are read.
    if (auto st = migrate::CheckAtLeast(ctx, **conn, sourceSchemaVersion); !st) {
      return Fail(trace::Trace(WrapError(fmt::format("{} {}", path, trace::UnTrace(st.error()).Message()), st.error())));
    }
  }
  std::lock_guard lock(mu_);
  pool_ = std::move(*pool);
  // True whatever the file's permissions, which keeps settingsDbVacuum from touching the source on
  // later operations.
  readOnly_ = true;
  return {};
}

// Proves that the directory takes a working database by creating and dropping a table in one write
// transaction. It uses a file of its own, so the settings database is never touched.
Status sqliteSetingsDb::Check(const Context& ctx, std::string_view dir, std::string_view, std::string_view,
                              std::string_view, std::string_view, int) {
  auto pool = openPool(joinPath(dir, "temp.sqlite3"));
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto conn = takeConn(ctx, pool->get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto st = sqlitedb::InWriteTx(ctx, **conn, [&]() -> Status {
    if (auto s = (*conn)->Exec(ctx, "create table if not exists foo_bar (id integer primary key, name text not null)"); !s) {
      return Fail(trace::Trace(s.error()));
    }
    if (auto s = (*conn)->Exec(ctx, "drop table foo_bar"); !s) return Fail(trace::Trace(s.error()));
    return {};
  });
  // Release and close come before st is examined, so a failed trial closes the pool as well.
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

// Tests the age of the last vacuum twice, first without vacuumMu_ so that ordinary operations
// don't queue for it, then again under it. The connection taken here returns to the pool when the
// method ends.
Status sqliteSetingsDb::settingsDbVacuum(const Context& ctx, Pool& pool) {
  {
    std::lock_guard lock(mu_);
    if (readOnly_) return {};
  }
  auto conn = takeConn(ctx, &pool);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto due = [&]() -> Result<bool> {
    // No system row reads as a vacuum long ago.
    auto t = scalar(ctx, **conn, "select vacuum_time from system limit 1");
    if (!t) return Fail(trace::Trace(t.error()));
    // The comparison is strict. With a last vacuum at 1000000 the database is due from 1086401 on,
    // not yet at 1086400. A stored 0 is due at any present-day time.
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
  // SQLite refuses VACUUM inside a transaction, so it runs directly on the connection and not
  // through InWriteTx. The time is stored only afterwards, so a failed vacuum stays due and the
  // next operation tries again.
  if (auto st = (*conn)->Exec(ctx, "vacuum"); !st) return Fail(trace::Trace(st.error()));
  if (auto st = (*conn)->Exec(ctx, "update system set vacuum_time = ?", {opts_.now().Unix()}); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<sqlitedb::PooledConn> sqliteSetingsDb::guardedConn(const Context& ctx) {
  const auto p = pool();
  if (!p) return Fail(trace::Trace(EmptyPoolErr));
  // The guard takes and returns its own connection before this operation takes one, so an
  // operation doesn't hold two at once. A vacuum failure fails the operation itself.
  if (auto st = settingsDbVacuum(ctx, *p); !st) return Fail(trace::Trace(st.error()));
  auto conn = takeConn(ctx, p.get());
  if (!conn) return Fail(trace::Trace(conn.error()));
  return std::move(*conn);
}

// The snapshot is dropped before the write starts and isn't restored if the write fails. A reader
// that already fetched it through snapshot() keeps its old copy.
Status sqliteSetingsDb::write(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  EndReadPass();  // what the pass read may be about to change
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = sqlitedb::InWriteTx(ctx, **conn, [&] { return fn(**conn); }); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// --- Read passes ---------------------------------------------------------------------------------

Status sqliteSetingsDb::BeginReadPass(const Context& ctx) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Two scans in one read transaction, the names and then every value, joined in memory by the
  // name's id (the values have no index on it) and put in order per key.
  struct Numbered {
    int64_t seq;
    int64_t id;
    StoredValue value;
  };
  std::vector<std::pair<int64_t, std::string>> names;
  std::unordered_map<int64_t, std::vector<Numbered>> byId;
  auto st = sqlitedb::InSavepoint(ctx, **conn, [&]() -> Status {
    auto scanned = (*conn)->Exec(ctx, "select id, name from names", {}, [&](const sqlitedb::Stmt& s) -> Status {
      auto id = s.At<int64_t>(0);
      auto name = s.At<std::string>(1);
      if (!id || !name) return Fail(trace::Error("unreadable settings row"));
      names.emplace_back(*id, std::move(*name));
      return {};
    });
    if (!scanned) return Fail(trace::Trace(scanned.error()));
    byId.reserve(names.size());
    // Each name gets an entry up front, so a key without values still appears in the snapshot with
    // an empty list, and a missing entry in the second scan identifies a value without a name.
    for (const auto& [id, name] : names) byId.try_emplace(id);
    scanned = (*conn)->Exec(
        ctx,
        "select name_id, id, seq, int_value, float_value, str_value, bool_value from param_values "
        "where name_id is not null",
        {}, [&](const sqlitedb::Stmt& s) -> Status {
          auto nameId = s.At<int64_t>(0);
          auto id = s.At<int64_t>(1);
          // The sequence and the four value columns may be NULL, and that is kept as an empty
          // optional. A failed result, by contrast, means the column couldn't be read and aborts
          // the whole pass.
          auto seq = s.At<std::optional<int64_t>>(2);
          auto i = s.At<std::optional<int64_t>>(3);
          auto f = s.At<std::optional<double>>(4);
          auto t = s.At<std::optional<std::string>>(5);
          auto b = s.At<std::optional<int64_t>>(6);
          if (!nameId || !id || !seq || !i || !f || !t || !b) return Fail(trace::Error("unreadable settings row"));
          const auto owner = byId.find(*nameId);
          if (owner == byId.end()) return {};  // a value of no name, which the join never saw
          owner->second.push_back({seq->value_or(0), *id, StoredValue{*i, *f, std::move(*t), *b}});
          return {};
        });
    if (!scanned) return Fail(trace::Trace(scanned.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  auto snap = std::make_shared<Snapshot>();
  snap->reserve(names.size());
  // Orders by seq, with the row id breaking ties; a NULL seq was stored as 0. Rows (seq 1, id 2),
  // (seq 0, id 7) and (seq 0, id 3) end up with ids 3, 7, 2.
  const auto before = [](const Numbered& a, const Numbered& b) { return a.seq != b.seq ? a.seq < b.seq : a.id < b.id; };
  for (auto& [id, name] : names) {
    auto& rows = byId[id];
    // The select has no "order by", so order can't be assumed; the cheap test skips the sort when
    // rows already arrive in order.
    if (!std::is_sorted(rows.begin(), rows.end(), before)) std::sort(rows.begin(), rows.end(), before);
    std::vector<StoredValue> values;
    values.reserve(rows.size());
    for (auto& row : rows) values.push_back(std::move(row.value));
    snap->insert_or_assign(std::move(name), std::move(values));
  }
  std::lock_guard lock(mu_);
  // Published in one step once complete. If a scan fails, the method returns earlier and any
  // previous snapshot stays in place.
  snapshot_ = std::move(snap);
  return {};
}

// Harmless without a pass in progress, which is why write can call it every time.
void sqliteSetingsDb::EndReadPass() {
  std::lock_guard lock(mu_);
  snapshot_.reset();
}

// Null means no read pass is active. The returned pointer keeps the data alive after EndReadPass,
// so a reader should fetch it once and work from that copy.
std::shared_ptr<const sqliteSetingsDb::Snapshot> sqliteSetingsDb::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

}  // namespace vesk::plugins::settingsdb::sqlite
