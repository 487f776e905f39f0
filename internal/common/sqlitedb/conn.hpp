// One SQLite connection, its prepared statements and its statement cache. A connection belongs to
// one task at a time. Statements take the caller's context: a context that ends interrupts the
// running statement, and waiting for another connection's lock (the busy timeout) ends with it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/arg.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::common::sqlitedb {

namespace detail {
struct ConnState;
}

enum class OpenFlags : unsigned {
  ReadOnly = 1,
  ReadWrite = 2,
  Create = 4,
  URI = 8,
  NoMutex = 16,
  FullMutex = 32,
  WAL = 64,  // not an SQLite flag: sets the write-ahead-log journal after opening
  NoFollow = 128,  // refuses a database file that is a symbolic link
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}
// Read-write, created when missing, URI file names, write-ahead log, no mutex (one task at a time).
inline constexpr OpenFlags kDefaultOpenFlags =
    OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::URI | OpenFlags::WAL | OpenFlags::NoMutex;

// How long a statement waits for another connection's lock unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{10'000};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A prepared statement. It must not outlive its connection's use by another task. A statement
// taken from the connection's cache goes back to it, reset and unbound, when it is destroyed.
class Stmt {
public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Clears earlier bindings and binds `args` to the parameters in order; their count must match.
  Status Bind(const Args& args);
  // Runs to the next row: true when a row is ready, false when the statement is done.
  Result<bool> Step(const Context& ctx);
  // Makes the statement ready to run again (bindings stay).
  Status Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  std::optional<int> ColumnIndex(std::string_view name) const;

  // Reads a column of the current row as T: std::string, int64_t, int, double, bool or Blob,
  // with SQLite's conversions; or std::optional of one of them, empty for NULL. NULL read as a
  // non-optional type and an unknown column are errors.
  template <typename T>
  Result<T> Get(std::string_view column) const {
    auto idx = columnIndex(column);
    if (!idx) return Fail(idx.error());
    return At<T>(*idx);
  }
  template <typename T>
  Result<T> At(int column) const {
    if (auto st = checkColumn(column); !st) return Fail(st.error());
    if constexpr (IsOptional<T>::value) {
      if (isNull(column)) return T();
      return T(read(column, std::type_identity<typename T::value_type>()));
    } else {
      if (isNull(column)) return Fail(nullError(column));
      return read(column, std::type_identity<T>());
    }
  }

  sqlite3_stmt* Raw() const { return stmt_; }

private:
  friend class Conn;
  Stmt(std::shared_ptr<detail::ConnState> conn, sqlite3_stmt* stmt, std::string cacheKey = {}, bool cached = false)
      : conn_(std::move(conn)), stmt_(stmt), cacheKey_(std::move(cacheKey)), cached_(cached) {}
  void release();

  Result<int> columnIndex(std::string_view column) const;
  Status checkColumn(int column) const;
  bool isNull(int column) const;
  Error nullError(int column) const;
  std::string read(int column, std::type_identity<std::string>) const;
  int64_t read(int column, std::type_identity<int64_t>) const;
  int read(int column, std::type_identity<int>) const;
  double read(int column, std::type_identity<double>) const;
  bool read(int column, std::type_identity<bool>) const;
  Blob read(int column, std::type_identity<Blob>) const;

  std::shared_ptr<detail::ConnState> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cacheKey_;  // the SQL text it is cached under
  bool cached_ = false;
};

// Called for each row; an error stops the statement and is returned.
using RowFn = std::function<Status(const Stmt&)>;

class Conn {
public:
  // Opens a database by "file:" URI (see FileURI) with `flags`.
  static Result<Conn> OpenURI(std::string_view uri, OpenFlags flags = kDefaultOpenFlags);
  // Opens the database file at `path` (read-write, created when missing) and runs
  // "PRAGMA <pragma>;" for each entry, e.g. "journal_mode=WAL", "foreign_keys=1".
  static Result<Conn> OpenPath(std::string_view path, std::span<const std::string> pragmas = {});

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Prepares one statement; text after it other than blanks and ";" is an error.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one statement with bound arguments, calling `onRow` for each row it yields.
  Status Exec(const Context& ctx, std::string_view sql, const Args& args = {}, const RowFn& onRow = nullptr);
  // Runs a script of statements without arguments, one after the other; the first failure ends it.
  Status ExecScript(const Context& ctx, std::string_view sql);

  // The statement for `sql` from this connection's cache, prepared on first use and kept, keyed
  // by the exact text, until the connection closes. A statement is never handed out twice at
  // once: while one for the same text is still held (a read still stepping, say), the next
  // caller gets another, which joins the cache when it comes back. Meant for fixed texts; a text
  // built from varying parts would fill the cache, so such statements go through Exec.
  Result<Stmt> Cached(std::string_view sql);
  // Exec through the statement cache.
  Status ExecCached(const Context& ctx, std::string_view sql, const Args& args = {}, const RowFn& onRow = nullptr);
  // How many statements the cache holds that are not in use (tests and diagnostics).
  size_t CachedIdle() const;

  // How long a statement waits for a lock another connection holds (default 10 seconds).
  void SetBusyTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds BusyTimeout() const;
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // Whether a transaction (or savepoint) is open.
  bool InTransaction() const;
  // Closes now, finalizing the cached statements; statements still held keep the database open
  // until they go.
  void Close();

  sqlite3* Raw() const;

private:
  explicit Conn(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ConnState> state_;
};

// The first column of the first row `sql` yields (a cached statement, see Conn::Cached) as T,
// none when it yields no row. A NULL there is an error unless T is itself optional.
template <typename T>
Result<std::optional<T>> QueryFirst(const Context& ctx, Conn& conn, std::string_view sql, const Args& args = {}) {
  auto stmt = conn.Cached(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(args); !st) return Fail(st.error());
  auto row = stmt->Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<T>();
  auto v = stmt->template At<T>(0);
  if (!v) return Fail(v.error());
  return std::optional<T>(std::move(*v));
}

// The first column of every row `sql` yields (a cached statement), as T.
template <typename T>
Result<std::vector<T>> QueryColumn(const Context& ctx, Conn& conn, std::string_view sql, const Args& args = {}) {
  std::vector<T> out;
  auto st = conn.ExecCached(ctx, sql, args, [&](const Stmt& s) -> Status {
    auto v = s.At<T>(0);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace vesk::common::sqlitedb
