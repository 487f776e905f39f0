/*
 * Runs SQLite statements on one connection, stopping them when their context ends and reusing
 * prepared ones. Conn and its Stmts share one ConnState, which owns the database handle, the idle
 * statements and the pointer to the running context that SQLite's callbacks look at. Exec and
 * ExecCached get a Stmt from Prepare or Cached and pass it to runStmt, which binds and then steps
 * it to the end. When a Stmt goes, its handle is finalized or returns to the cache.
 */
#include "internal/common/sqlitedb/conn.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/common/format/format.hpp"
#include "internal/common/sqlitedb/errors.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

namespace detail {

// Shared by the Conn and its statements, so it lives until the last of them is gone. SQLite's
// callbacks hold its raw address, which therefore must stay the same; moving a Conn moves only the
// shared pointer.
struct ConnState {
  using Clock = std::chrono::steady_clock;

  sqlite3* db = nullptr;
  const Context* current = nullptr;  // the context of the statement running now
  std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout;
  // Start of the current wait for a lock, set by onBusy.
  Clock::time_point busyStart;
  // Cached statements not in use, by SQL text.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  ~ConnState() { Close(); }
  // Can run twice, by Conn::Close and then by the destructor, which finds no idle statements and a
  // null db. With statements still held, sqlite3_close_v2 puts off the real close until the last
  // one is finalized.
  void Close() {
    for (auto& [sql, stmts] : idle) {
      for (auto* stmt : stmts) sqlite3_finalize(stmt);
    }
    idle.clear();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  // Takes back a cached statement, ready for its next use; after Close it is finalized instead.
  void giveBack(std::string key, sqlite3_stmt* stmt) {
    if (!db) {
      sqlite3_finalize(stmt);
      return;
    }
    // A statement left in the middle of its rows keeps its read transaction open until it is
    // reset, and its bindings keep copies of texts and blobs; an idle one must hold neither.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle[std::move(key)].push_back(stmt);
  }

  // Interrupts the running statement once its context has ended.
  static int onProgress(void* arg) {
    // SQLite calls this while a statement runs, at the interval set in OpenURI, and 1 makes the
    // step fail with SQLITE_INTERRUPT. Outside step() current is null and nothing is interrupted.
    const auto* s = static_cast<ConnState*>(arg);
    return s->current && s->current->Done() ? 1 : 0;
  }

  // Waits for another connection's lock in growing steps, until the busy timeout passes or the
  // statement's context ends; 0 gives up.
  static int onBusy(void* arg, int count) {
    auto* s = static_cast<ConnState*>(arg);
    const auto now = Clock::now();
    // SQLite passes how often it has already called for this same lock, so 0 marks a new wait.
    if (count == 0) s->busyStart = now;
    const auto left = s->busyStart + s->busyTimeout - now;
    if (left <= Clock::duration::zero()) return 0;
    // Counts 0 to 4 wait 1, 2, 4, 8 and 16 ms; from 5 on the 32 ms are cut to 25. The remaining
    // time also caps the step, so the last wait ends at the timeout.
    const auto step = std::min<Clock::duration>(
        {std::chrono::milliseconds(1) * (1 << std::min(count, 5)), left, std::chrono::milliseconds(25)});
    if (s->current) return s->current->WaitFor(step) ? 0 : 1;
    std::this_thread::sleep_for(step);
    return 1;
  }

  // Runs `stmt` to its next row with `ctx` as the statement's context.
  Result<bool> step(const Context& ctx, sqlite3_stmt* stmt) {
    // A short statement may finish before the progress handler is ever called, so an ended context
    // is caught here first.
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    // Set only for the duration of the step, because ctx belongs to the caller and the callbacks
    // must not reach it afterwards.
    current = &ctx;
    const int rc = sqlite3_step(stmt);
    current = nullptr;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // When the callbacks stop a statement for its context, SQLite reports only an interrupt or a
    // busy lock, so the context's own error is returned in its place. The error is taken before
    // the reset, while the connection still describes the failed step.
    Error err = ctx.Done() && (rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY) ? trace::Trace(ctx.Err()) : LastError(db, rc);
    sqlite3_reset(stmt);
    return Fail(err);
  }

  // Prepares the first statement of `sql`; `tail` gets the rest. A null statement means `sql`
  // held only blanks and comments.
  Result<sqlite3_stmt*> prepare(std::string_view sql, std::string_view& tail) {
    if (!db) return Fail(trace::Error("sqlite: connection is closed"));
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    // The length is passed because a string_view need not end in a NUL. SQLite sets rest to a
    // place in the same buffer, so its offset gives the tail.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
    if (rc != SQLITE_OK) return Fail(LastError(db, rc));
    tail = sql.substr(static_cast<size_t>(rest - sql.data()));
    return stmt;
  }
};

}  // namespace detail

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cacheKey_(std::move(other.cacheKey_)),
      cached_(other.cached_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The old handle must go back through the old conn_, so it is released before the members are
    // overwritten.
    release();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cacheKey_ = std::move(other.cacheKey_);
    cached_ = other.cached_;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// A null stmt_ marks a moved-from or already released statement, which has nothing to give back.
void Stmt::release() {
  if (!stmt_) return;
  if (cached_) conn_->giveBack(std::move(cacheKey_), stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Status Stmt::Bind(const Args& args) {
  sqlite3_clear_bindings(stmt_);
  const int want = sqlite3_bind_parameter_count(stmt_);
  // SQLite would run with unbound parameters as NULL, so a wrong count is refused here.
  if (static_cast<size_t>(want) != args.size()) {
    return Fail(trace::Errorf("sqlite: the statement takes {} arguments, {} given", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int pos = static_cast<int>(i) + 1;
    // SQLITE_TRANSIENT makes SQLite copy texts and blobs, so args may be gone by the time of the
    // step. A std::string's data() is not null even when empty, so an empty blob is bound as a
    // blob of length 0 and not as NULL.
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(stmt_, pos);
          else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt_, pos, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, pos, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else return sqlite3_bind_blob64(stmt_, pos, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        },
        args[i].Get());
    if (rc != SQLITE_OK) return Fail(LastError(conn_->db, rc));
  }
  return {};
}

Result<bool> Stmt::Step(const Context& ctx) { return conn_->step(ctx, stmt_); }

Status Stmt::Reset() {
  if (const int rc = sqlite3_reset(stmt_); rc != SQLITE_OK) return Fail(LastError(conn_->db, rc));
  return {};
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Stmt::ColumnName(int column) const {
  // The name lies in SQLite's memory, so the view must not be used after the statement is
  // finalized.
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

std::optional<int> Stmt::ColumnIndex(std::string_view name) const {
  // Names are compared exactly, case included, and the leftmost wins when two columns share a
  // name.
  for (int i = 0; i < ColumnCount(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return std::nullopt;
}

Result<int> Stmt::columnIndex(std::string_view column) const {
  if (auto i = ColumnIndex(column)) return *i;
  return Fail(trace::Errorf("sqlite: no column {} in the result", format::Quote(column)));
}

Status Stmt::checkColumn(int column) const {
  // sqlite3_data_count is 0 while no row is ready, so reads before the first Step or after the
  // last row fail here too; ColumnCount would let them through.
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    return Fail(trace::Errorf("sqlite: no column {} in the current row", column));
  }
  return {};
}

bool Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Error Stmt::nullError(int column) const {
  return trace::Errorf("sqlite: column {} is NULL", format::Quote(ColumnName(column)));
}

std::string Stmt::read(int column, std::type_identity<std::string>) const {
  // The text is fetched before its length, since fetching may convert the value and
  // sqlite3_column_bytes then counts the converted bytes.
  const auto* text = sqlite3_column_text(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Stmt::read(int column, std::type_identity<int64_t>) const { return sqlite3_column_int64(stmt_, column); }
int Stmt::read(int column, std::type_identity<int>) const { return sqlite3_column_int(stmt_, column); }
double Stmt::read(int column, std::type_identity<double>) const { return sqlite3_column_double(stmt_, column); }
bool Stmt::read(int column, std::type_identity<bool>) const { return sqlite3_column_int64(stmt_, column) != 0; }

Blob Stmt::read(int column, std::type_identity<Blob>) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite gives a null pointer for a blob of length 0, which is a value of its own and reads as
  // empty bytes.
  return Blob{data ? std::string(data, n) : std::string()};
}

// ---- Conn ----

Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::OpenURI(std::string_view uri, OpenFlags flags) {
  int sqliteFlags = 0;
  if (Has(flags, OpenFlags::ReadOnly)) sqliteFlags |= SQLITE_OPEN_READONLY;
  if (Has(flags, OpenFlags::ReadWrite)) sqliteFlags |= SQLITE_OPEN_READWRITE;
  if (Has(flags, OpenFlags::Create)) sqliteFlags |= SQLITE_OPEN_CREATE;
  if (Has(flags, OpenFlags::URI)) sqliteFlags |= SQLITE_OPEN_URI;
  if (Has(flags, OpenFlags::NoMutex)) sqliteFlags |= SQLITE_OPEN_NOMUTEX;
  if (Has(flags, OpenFlags::FullMutex)) sqliteFlags |= SQLITE_OPEN_FULLMUTEX;
  if (Has(flags, OpenFlags::NoFollow)) sqliteFlags |= SQLITE_OPEN_NOFOLLOW;
  auto state = std::make_shared<detail::ConnState>();
  const std::string name(uri);
  const int rc = sqlite3_open_v2(name.c_str(), &state->db, sqliteFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually sets the handle even when opening fails; its message is read here, and the
    // destructor of state closes it.
    Error err = LastError(state->db, rc);
    return Fail(trace::Trace(WrapError(fmt::format("opening {}: {}", format::Quote(uri), err.Message()), err)));
  }
  sqlite3_extended_result_codes(state->db, 1);
  sqlite3_progress_handler(state->db, 1000, &detail::ConnState::onProgress, state.get());
  sqlite3_busy_handler(state->db, &detail::ConnState::onBusy, state.get());
  Conn conn(std::move(state));
  if (Has(flags, OpenFlags::WAL)) {
    // Switching a new database to the write-ahead log needs its exclusive lock, and SQLite reports
    // SQLITE_BUSY at once, without the busy handler, while another connection opens it too; so
    // the switch is retried within the busy timeout.
    const auto deadline = detail::ConnState::Clock::now() + conn.BusyTimeout();
    for (;;) {
      auto st = conn.ExecScript(Context::Background(), "PRAGMA journal_mode=WAL;");
      if (st) break;
      // Extended result codes are on, so only the low byte is compared: SQLITE_BUSY_RECOVERY is
      // 261, and 261 & 0xff is 5, SQLITE_BUSY.
      if ((Code(st.error()) & 0xff) != SQLITE_BUSY || detail::ConnState::Clock::now() >= deadline) {
        return Fail(trace::Trace(st.error()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return conn;
}

Result<Conn> Conn::OpenPath(std::string_view path, std::span<const std::string> pragmas) {
  auto uri = FileURI(path);
  if (!uri) return Fail(trace::Trace(uri.error()));
  auto conn = OpenURI(*uri, OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::URI | OpenFlags::NoMutex);
  if (!conn) return Fail(trace::Trace(conn.error()));
  for (const auto& pragma : pragmas) {
    if (auto st = conn->ExecScript(Context::Background(), "PRAGMA " + pragma + ";"); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return conn;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  std::string_view tail;
  auto stmt = state_->prepare(sql, tail);
  if (!stmt) return Fail(trace::Trace(stmt.error()));
  if (!*stmt) return Fail(trace::Error("sqlite: no statement to prepare"));
  // Owned from here on, so the error return below finalizes it.
  Stmt out(state_, *stmt);
  // What usually follows is nothing or a ";": only something else (a comment, or a second
  // statement) needs SQLite to tell.
  if (tail.find_first_not_of(" \t\r\n;") == std::string_view::npos) return out;
  std::string_view rest;
  auto next = state_->prepare(tail, rest);
  // A trailing comment gives a null statement and passes. A tail that fails to parse is refused
  // just like a second statement.
  if (!next || *next) {
    if (next) sqlite3_finalize(*next);
    return Fail(trace::Error("sqlite: more than one statement given to prepare"));
  }
  return out;
}

namespace {

// Binds `args` and steps `stmt` to its end, handing each row to `onRow`.
Status runStmt(const Context& ctx, Result<Stmt> stmt, const Args& args, const RowFn& onRow) {
  // Taking the Result lets Exec and ExecCached pass on a failed prepare unchecked. The statement
  // is owned here, so each return lets it go, also when onRow stops in the middle of the rows.
  if (!stmt) return Fail(trace::Trace(stmt.error()));
  if (auto st = stmt->Bind(args); !st) return Fail(trace::Trace(st.error()));
  for (;;) {
    auto row = stmt->Step(ctx);
    if (!row) return Fail(trace::Trace(row.error()));
    if (!*row) return {};
    if (onRow) {
      if (auto st = onRow(*stmt); !st) return Fail(trace::Trace(st.error()));
    }
  }
}

}  // namespace

Status Conn::Exec(const Context& ctx, std::string_view sql, const Args& args, const RowFn& onRow) {
  return runStmt(ctx, Prepare(sql), args, onRow);
}

Result<Stmt> Conn::Cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = state_->idle.find(key); it != state_->idle.end() && !it->second.empty()) {
    sqlite3_stmt* stmt = it->second.back();
    // Taken off the list while in use, so a nested call with the same text cannot step the same
    // handle.
    it->second.pop_back();
    return Stmt(state_, stmt, std::move(key), true);
  }
  auto fresh = Prepare(sql);
  if (!fresh) return Fail(trace::Trace(fresh.error()));
  // The handle moves into a Stmt marked as cached; nulling it in fresh keeps that destructor from
  // finalizing it.
  return Stmt(state_, std::exchange(fresh->stmt_, nullptr), std::move(key), true);
}

Status Conn::ExecCached(const Context& ctx, std::string_view sql, const Args& args, const RowFn& onRow) {
  return runStmt(ctx, Cached(sql), args, onRow);
}

size_t Conn::CachedIdle() const {
  size_t n = 0;
  for (const auto& [sql, stmts] : state_->idle) n += stmts.size();
  return n;
}

Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  std::string_view rest = sql;
  while (!rest.empty()) {
    std::string_view tail;
    // Each statement is prepared only after the ones before it have run, so a script can create a
    // table and then use it.
    auto stmt = state_->prepare(rest, tail);
    if (!stmt) return Fail(trace::Trace(stmt.error()));
    rest = tail;
    // Blanks or a comment, such as those after the last ";", leave nothing to run.
    if (!*stmt) continue;
    const Stmt owned(state_, *stmt);
    for (;;) {
      auto row = state_->step(ctx, *stmt);
      if (!row) return Fail(trace::Trace(row.error()));
      if (!*row) break;
    }
  }
  return {};
}

void Conn::SetBusyTimeout(std::chrono::milliseconds timeout) { state_->busyTimeout = timeout; }

std::chrono::milliseconds Conn::BusyTimeout() const { return state_->busyTimeout; }

int64_t Conn::Changes() const { return sqlite3_changes64(state_->db); }

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(state_->db); }

// SQLite leaves autocommit mode while a transaction is open, so 0 means there is one.
bool Conn::InTransaction() const { return state_->db && sqlite3_get_autocommit(state_->db) == 0; }

void Conn::Close() {
  // A moved-from Conn has no state, and closing it does nothing.
  if (state_) state_->Close();
}

sqlite3* Conn::Raw() const { return state_ ? state_->db : nullptr; }

}  // namespace vesk::common::sqlitedb
