// Typed settings over the tables `names` (one row per key) and `param_values` (one row per value,
// numbered by `seq`, with only the column of its own type set).
#include <algorithm>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sqlitedb = common::sqlitedb;

namespace {

// The column that holds values of type T, and the type it is read as.
template <typename T>
struct Column;
// The general template is declared but not defined, so a type without a column of its own fails to
// compile instead of reaching the SQL.
template <>
struct Column<std::string> {
  static constexpr std::string_view name = "str_value";
  using Stored = std::string;
};
template <>
struct Column<int64_t> {
  static constexpr std::string_view name = "int_value";
  using Stored = int64_t;
};
template <>
struct Column<double> {
  static constexpr std::string_view name = "float_value";
  using Stored = double;
};
// SQLite has no boolean type, so the value is read as an integer and turned into a bool by
// readValue and storedAs.
template <>
struct Column<bool> {
  static constexpr std::string_view name = "bool_value";
  using Stored = int64_t;  // 0 or 1
};

// The value of the first column; a value stored as another type (this column NULL) reads as the
// type's zero.
template <typename T>
Result<T> readValue(const sqlitedb::Stmt& s) {
  // Two kinds of "no value" are kept apart: the outer result fails when the column cannot be read,
  // while the inner optional is empty when the column is NULL.
  auto v = s.At<std::optional<typename Column<T>::Stored>>(0);
  if (!v) return Fail(v.error());
  if constexpr (std::is_same_v<T, bool>) {
    // Only a number above 0 is true; 0, a negative number and NULL all read as false.
    return v->value_or(0) > 0;
  } else {
    return v->value_or(T{});
  }
}

// A column name cannot be bound as a parameter, so it is formatted into the text from the constant
// in Column<T>. The id, the position and the value are bound.
template <typename T>
std::string insertValueSQL() {
  return fmt::format("insert into param_values(name_id, seq, {}) values(?, ?, ?)", Column<T>::name);
}

// The id of the key's `names` row; none when the key has no row.
Result<std::optional<int64_t>> nameID(const Context& ctx, sqlitedb::Conn& conn, std::string_view name) {
  auto id = sqlitedb::QueryFirst<int64_t>(ctx, conn, "select id from names where name = ? limit 1", {name});
  if (!id) return Fail(trace::Trace(id.error()));
  return *id;
}

// The id of the key's `names` row, made when missing.
Result<int64_t> ensureNameID(const Context& ctx, sqlitedb::Conn& conn, std::string_view name) {
  // The steps are look up, insert when missing, look up again for the new id. append calls this
  // inside its write callback, so the row and the value that follows go through the same
  // connection.
  auto id = nameID(ctx, conn, name);
  if (!id) return Fail(trace::Trace(id.error()));
  if (*id) return **id;
  if (auto st = conn.ExecCached(ctx, "insert into names(name) values(?)", {name}); !st) return Fail(trace::Trace(st.error()));
  id = nameID(ctx, conn, name);
  if (!id) return Fail(trace::Trace(id.error()));
  // The insert succeeded but the row cannot be found. This becomes an error, because there is no
  // id to attach values to.
  if (!*id) return Fail(trace::Errorf("setting {} vanished after it was made", name));
  return **id;
}

}  // namespace

// --- Generic forms ------------------------------------------------------------------------------

// A value of a read pass's copy as type T; a value stored as another type reads as T's zero.
template <typename T, typename Stored>
T storedAs(const Stored& v) {
  // These rules must stay equal to those of readValue, or a key would read differently inside a
  // read pass and outside it.
  if constexpr (std::is_same_v<T, std::string>) {
    return v.strValue.value_or(std::string());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v.intValue.value_or(0);
  } else if constexpr (std::is_same_v<T, double>) {
    return v.floatValue.value_or(0.0);
  } else {
    return v.boolValue.value_or(0) > 0;
  }
}

template <typename T>
Result<std::vector<T>> sqliteSetingsDb::readList(const Context& ctx, std::string_view name) {
  // During a read pass the answer comes from the copy alone: no connection is taken and no SQL
  // runs, so changes made to the file from outside are not seen.
  if (const auto snap = snapshot()) {
    std::vector<T> out;
    if (const auto it = snap->find(name); it != snap->end()) {
      // Values of another type are not skipped; each one becomes a zero. A text list "x", "y", "z"
      // read as integers gives 0, 0, 0, the same as the SQL below, which does not filter out NULL.
      for (const auto& v : it->second) out.push_back(storedAs<T>(v));
    }
    return out;
  }
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Ordered also for a boolean, so that "the first value" is always the one at the lowest position.
  const std::string sql = fmt::format(
      "SELECT param_values.{} FROM names\n"
      "JOIN param_values ON param_values.name_id = names.id\n"
      "WHERE names.name = ?\n"
      "ORDER BY param_values.seq",
      Column<T>::name);
  // A key without a row and a key without values both yield no rows, so the result is an empty
  // list and not an error.
  std::vector<T> out;
  auto st = (*conn)->ExecCached(ctx, sql, {name}, [&](const sqlitedb::Stmt& s) -> Status {
    auto v = readValue<T>(s);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

// The whole list is read even though only its first value is wanted, so the rules on order and
// type are those of readList. For "x", "y", "z" the result is "x". A missing key gives false, 0 or
// an empty text, so callers cannot tell it from a stored zero.
template <typename T>
Result<T> sqliteSetingsDb::readFirst(const Context& ctx, std::string_view name) {
  auto list = readList<T>(ctx, name);
  if (!list) return Fail(trace::Trace(list.error()));
  if (list->empty()) return T{};
  return std::move(list->front());
}

// A list is replaced, never merged: the old name goes with its values, then a new row is made and
// the values are numbered from 0. Setting "x", "y" stores them at positions 0 and 1. With no
// values the name row remains alone, which reads like a missing key.
template <typename T>
Status sqliteSetingsDb::setList(const Context& ctx, std::string_view name, std::span<const T> values) {
  return write(ctx, [&](Conn& conn) -> Status {
    // Removing the name removes its values of every type by the cascade.
    if (auto st = conn.ExecCached(ctx, "delete from names where name = ?", {name}); !st) return Fail(trace::Trace(st.error()));
    if (auto st = conn.ExecCached(ctx, "insert into names(name) values(?)", {name}); !st) return Fail(trace::Trace(st.error()));
    // The id is looked up after the insert because the name was removed and made anew, so an id
    // known from before would not be reliable.
    auto id = nameID(ctx, conn, name);
    if (!id) return Fail(trace::Trace(id.error()));
    if (!*id) return Fail(trace::Errorf("setting {} vanished after it was made", name));
    const std::string sql = insertValueSQL<T>();
    // The index becomes the position that readList sorts by, so the caller's order is what later
    // reads return.
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto st = conn.ExecCached(ctx, sql, {**id, static_cast<int64_t>(i), values[i]}); !st) {
        return Fail(trace::Trace(st.error()));
      }
    }
    return {};
  });
}

template <typename T>
Status sqliteSetingsDb::append(const Context& ctx, std::string_view name, const T& value) {
  return write(ctx, [&](Conn& conn) -> Status {
    auto id = ensureNameID(ctx, conn, name);
    if (!id) return Fail(trace::Trace(id.error()));
    // max() over no rows is NULL and not a number, so the rows are counted first and an empty list
    // starts at position 0.
    auto count = scalar(ctx, conn, "SELECT count() FROM param_values WHERE name_id = ?", {*id});
    if (!count) return Fail(trace::Trace(count.error()));
    int64_t seq = 0;
    if (*count > 0) {
      auto last = scalar(ctx, conn, "SELECT max(seq) FROM param_values WHERE name_id = ?", {*id});
      if (!last) return Fail(trace::Trace(last.error()));
      // The next position follows the highest one, not the count, because exclude leaves gaps.
      // With positions 1 and 2 left after 0 was removed, the count is 2, which is already taken;
      // the maximum gives 3.
      seq = *last + 1;
    }
    // There is no check for an equal value, so appending the same value twice stores it twice.
    if (auto st = conn.ExecCached(ctx, insertValueSQL<T>(), {*id, seq, value}); !st) return Fail(trace::Trace(st.error()));
    return {};
  });
}

template <typename T>
Status sqliteSetingsDb::exclude(const Context& ctx, std::string_view name, const T& value) {
  // All values equal to the given one are deleted, not just the first. Values of another type have
  // NULL in this column and never match. The name row stays and the remaining positions are not
  // renumbered, so the order of the rest is kept.
  const std::string sql = fmt::format(
      "delete from param_values where name_id in (select id from names where name = ?) and {} = ?", Column<T>::name);
  return write(ctx, [&](Conn& conn) -> Status {
    if (auto st = conn.ExecCached(ctx, sql, {name, value}); !st) return Fail(trace::Trace(st.error()));
    return {};
  });
}

template <typename T>
bool sqliteSetingsDb::contains(const Context& ctx, std::string_view name, const T& value) {
  // The search in the copy must give the same answer as the SQL count below, so both compare only
  // values whose own column is set.
  if (const auto snap = snapshot()) {
    const auto it = snap->find(name);
    if (it == snap->end()) return false;
    // An empty optional does not match, not even when the searched value is 0 or an empty text.
    // This differs from storedAs, which reads such a value as zero.
    return std::any_of(it->second.begin(), it->second.end(), [&](const StoredValue& v) {
      if constexpr (std::is_same_v<T, std::string>) return v.strValue && *v.strValue == value;
      if constexpr (std::is_same_v<T, int64_t>) return v.intValue && *v.intValue == value;
      if constexpr (std::is_same_v<T, double>) return v.floatValue && *v.floatValue == value;
    });
  }
  auto conn = guardedConn(ctx);
  if (!conn) {
    // The return type has no room for an error, so a failure is written to the journal and
    // answered with false. Callers cannot tell "not in the list" from "could not look".
    journal::Debug(conn.error());
    return false;
  }
  const std::string sql = fmt::format(
      "select count() from param_values where name_id in (select id from names where name = ?) and {} = ?",
      Column<T>::name);
  auto count = scalar(ctx, **conn, sql, {name, value});
  if (!count) {
    journal::Debug(count.error());
    return false;
  }
  return *count > 0;
}

// --- The operations -----------------------------------------------------------------------------

Status sqliteSetingsDb::Del(const Context& ctx, std::string_view name) {
  // Only the name row is deleted here; its values go by the cascade, which needs foreign keys
  // switched on for the connection. Deleting a key that does not exist succeeds.
  return write(ctx, [&](Conn& conn) -> Status {
    if (auto st = conn.ExecCached(ctx, "delete from names where name = ?", {name}); !st) return Fail(trace::Trace(st.error()));
    return {};
  });
}

// The single-value getters work on lists too and return the value at the lowest position.
Result<bool> sqliteSetingsDb::GetBool(const Context& ctx, std::string_view name) { return readFirst<bool>(ctx, name); }
Result<double> sqliteSetingsDb::GetFloat(const Context& ctx, std::string_view name) { return readFirst<double>(ctx, name); }
Result<int64_t> sqliteSetingsDb::GetInt(const Context& ctx, std::string_view name) { return readFirst<int64_t>(ctx, name); }
Result<std::string> sqliteSetingsDb::GetString(const Context& ctx, std::string_view name) {
  return readFirst<std::string>(ctx, name);
}

Result<std::vector<double>> sqliteSetingsDb::GetFloatList(const Context& ctx, std::string_view name) {
  return readList<double>(ctx, name);
}
Result<std::vector<int64_t>> sqliteSetingsDb::GetIntList(const Context& ctx, std::string_view name) {
  return readList<int64_t>(ctx, name);
}
Result<std::vector<std::string>> sqliteSetingsDb::GetStringList(const Context& ctx, std::string_view name) {
  return readList<std::string>(ctx, name);
}

Status sqliteSetingsDb::SetBool(const Context& ctx, std::string_view name, bool value) {
  // A single value is stored as a list of one at position 0. The span points at the parameter,
  // which outlives the call to setList.
  return setList<bool>(ctx, name, std::span<const bool>(&value, 1));
}
Status sqliteSetingsDb::SetFloat(const Context& ctx, std::string_view name, double value) {
  return setList<double>(ctx, name, std::span<const double>(&value, 1));
}
Status sqliteSetingsDb::SetFloatList(const Context& ctx, std::string_view name, std::span<const double> values) {
  return setList<double>(ctx, name, values);
}
Status sqliteSetingsDb::SetInt(const Context& ctx, std::string_view name, int64_t value) {
  return setList<int64_t>(ctx, name, std::span<const int64_t>(&value, 1));
}
Status sqliteSetingsDb::SetIntList(const Context& ctx, std::string_view name, std::span<const int64_t> values) {
  return setList<int64_t>(ctx, name, values);
}
Status sqliteSetingsDb::SetString(const Context& ctx, std::string_view name, std::string_view value) {
  // The normalized text needs a variable of its own, because the span passed on only points at it
  // and does not keep it alive.
  const std::string v = NormalizeString(value);
  return setList<std::string>(ctx, name, std::span<const std::string>(&v, 1));
}
Status sqliteSetingsDb::SetStringList(const Context& ctx, std::string_view name, std::span<const std::string> values) {
  const auto normalized = NormalizeStringList(values);
  // The type is named explicitly because it cannot be deduced from a vector when the parameter is
  // a span.
  return setList<std::string>(ctx, name, normalized);
}

Status sqliteSetingsDb::StrListAppend(const Context& ctx, std::string_view name, std::string_view value) {
  const std::string v = NormalizeListEntry(value);
  // An entry that is empty after normalizing is dropped and reported as success. No write is
  // started, so not even the name row is made.
  if (v.empty()) return {};
  return append(ctx, name, v);
}
bool sqliteSetingsDb::StrListContains(const Context& ctx, std::string_view name, std::string_view value) {
  // The value is normalized as in StrListAppend, so an entry is found under the same spelling
  // variants it could be added with.
  return contains(ctx, name, NormalizeListEntry(value));
}
Status sqliteSetingsDb::StrListExclude(const Context& ctx, std::string_view name, std::string_view value) {
  const std::string v = NormalizeListEntry(value);
  // Returning early keeps an empty entry from starting a write that is not wanted.
  if (v.empty()) return {};
  return exclude(ctx, name, v);
}

Status sqliteSetingsDb::IntListAppend(const Context& ctx, std::string_view name, int64_t value) {
  // Numbers need no normalizing and 0 is an ordinary entry, so there is no early return as for
  // texts.
  return append(ctx, name, value);
}
bool sqliteSetingsDb::IntListContains(const Context& ctx, std::string_view name, int64_t value) {
  return contains(ctx, name, value);
}
Status sqliteSetingsDb::IntListExclude(const Context& ctx, std::string_view name, int64_t value) {
  return exclude(ctx, name, value);
}

Status sqliteSetingsDb::FloatListAppend(const Context& ctx, std::string_view name, double value) {
  return append(ctx, name, value);
}
bool sqliteSetingsDb::FloatListContains(const Context& ctx, std::string_view name, double value) {
  // Floats are compared for exact equality. A stored 2.5 is found by 2.5, but a stored sum of 0.1
  // and 0.2 is not found by 0.3, since the two differ in their last binary digits.
  return contains(ctx, name, value);
}
Status sqliteSetingsDb::FloatListExclude(const Context& ctx, std::string_view name, double value) {
  // Exclusion uses the same exact comparison, so a value that FloatListContains does not find is
  // not removed either.
  return exclude(ctx, name, value);
}

}  // namespace vesk::plugins::settingsdb::sqlite
