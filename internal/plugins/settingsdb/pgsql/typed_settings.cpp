// Typed settings on the table "settings": one row per key, one column per type (single values as
// one-element arrays), written in a transaction each and read through the seven value caches.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace journal = common::journal;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// The statements of one array column; the key is always $1 and the value $2. Scalars are bound
// without a type, so "array[$2]" alone would make a text[]: the appends name the element type.
struct ColumnSql {
  std::string_view set;
  std::string_view get;
  std::string_view append;
  std::string_view exclude;
  std::string_view contains;
};

constexpr ColumnSql kStrSql{
    "insert into settings(name, str_value) values($1, $2) on conflict (name) do\n"
    "\t\tupdate set str_value = $2;",
    "select str_value from settings where name = $1",
    "\ninsert into settings(name, str_value) values($1, array[$2]) on conflict (name) do\n"
    "\t\tupdate set str_value = array_append(settings.str_value, $2);",
    "update settings set str_value = array_remove(settings.str_value, $2) where name = $1;",
    "select count(*) from settings where name = $1 and str_value @> array[$2]::text[]",
};

constexpr ColumnSql kIntSql{
    "insert into settings(name, int_value) values($1, $2) on conflict (name) do\n"
    "\t\tupdate set int_value = $2;",
    "select int_value from settings where name = $1",
    "insert into settings(name, int_value) values($1, array[$2::bigint]) on conflict (name) do\n"
    "\t\tupdate set int_value = array_append(settings.int_value, $2);",
    "update settings set int_value = array_remove(settings.int_value, $2) where name = $1;",
    "select count(*) from settings where name = $1 and int_value @> array[$2]::bigint[]",
};

constexpr ColumnSql kFloatSql{
    "insert into settings(name, float_value) values($1, $2) on conflict (name) do\n"
    "\t\tupdate set float_value = $2;",
    "select float_value from settings where name = $1",
    "insert into settings(name, float_value) values($1, array[$2::float8]) on conflict (name) do\n"
    "\t\tupdate set float_value = array_append(settings.float_value, $2);",
    "update settings set float_value = array_remove(settings.float_value, $2) where name = $1;",
    "select count(*) from settings where name = $1 and float_value @> array[$2]::float8[]",
};

constexpr std::string_view kSetBoolSql =
    "insert into settings(name, bool_value) values($1, $2) on conflict (name) do\n"
    "\t\tupdate set bool_value = $2;";
constexpr std::string_view kGetBoolSql = "select bool_value from settings where name = $1";
constexpr std::string_view kDelSql = "delete from settings where name = $1";

// A group of collected sets and deletions as at most two statements. Folded per key in order (a
// deletion drops what the group set for the key before it; a set fills its column), they leave
// what the group's statements one by one leave: the keys deleted go first, then each key set is
// inserted with the columns the group set, or has just those columns replaced. A set never
// writes NULL, so NULL stands for a column the group left alone.
constexpr std::string_view kGroupDeleteSql = "delete from settings where name = any($1::text[])";
constexpr std::string_view kGroupUpsertSql =
    "insert into settings(name, str_value, int_value, float_value, bool_value)\n"
    "select n, s::text[], i::bigint[], f::float8[], b::boolean\n"
    "from unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[]) as u(n, s, i, f, b)\n"
    "on conflict (name) do update set\n"
    "\tstr_value = coalesce(excluded.str_value, settings.str_value),\n"
    "\tint_value = coalesce(excluded.int_value, settings.int_value),\n"
    "\tfloat_value = coalesce(excluded.float_value, settings.float_value),\n"
    "\tbool_value = coalesce(excluded.bool_value, settings.bool_value)";

// The column a collected set writes, in the order of kGroupUpsertSql's value arrays; -1 for a
// deletion.
int groupColumn(std::string_view sql) {
  if (sql == kStrSql.set) return 0;
  if (sql == kIntSql.set) return 1;
  if (sql == kFloatSql.set) return 2;
  if (sql == kSetBoolSql) return 3;
  return -1;
}

// Appends the statements of one group (sets and deletions of kDelSql, each with the key as $1
// and the value, in its text form, as $2) to `out`.
void appendGroup(std::span<const pgdb::Statement> group, std::vector<pgdb::Statement>& out) {
  struct folded {
    std::string_view name;
    bool deleted = false;
    std::array<std::optional<std::string_view>, 4> columns{};
  };
  std::vector<folded> keys;
  keys.reserve(group.size());
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(group.size());
  for (const pgdb::Statement& stmt : group) {
    const std::string_view name = stmt.params[0].Value();
    const auto [it, fresh] = at.try_emplace(name, keys.size());
    if (fresh) keys.push_back({name});
    folded& key = keys[it->second];
    if (const int column = groupColumn(stmt.sql); column >= 0) {
      key.columns[static_cast<size_t>(column)] = stmt.params[1].Value();
    } else {
      key.deleted = true;
      key.columns = {};
    }
  }
  std::vector<std::string> deleted;
  std::vector<std::string> names;
  std::array<std::vector<std::optional<std::string>>, 4> columns;
  for (const folded& key : keys) {
    if (key.deleted) deleted.emplace_back(key.name);
    if (std::none_of(key.columns.begin(), key.columns.end(), [](const auto& c) { return c.has_value(); })) continue;
    names.emplace_back(key.name);
    for (size_t c = 0; c < columns.size(); ++c) {
      if (key.columns[c]) columns[c].emplace_back(std::string(*key.columns[c]));
      else columns[c].emplace_back();
    }
  }
  if (!deleted.empty()) out.push_back({kGroupDeleteSql, {pgdb::Param::TextArray(deleted)}, true});
  if (!names.empty()) {
    out.push_back({kGroupUpsertSql,
                   {pgdb::Param::TextArray(names), pgdb::Param::TextArray(columns[0]), pgdb::Param::TextArray(columns[1]),
                    pgdb::Param::TextArray(columns[2]), pgdb::Param::TextArray(columns[3])},
                   true});
  }
}

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

// The value of type T that a read of the key's column gives: a single value is the first element
// of the array; no row, NULL and an empty array give the empty value.
template <typename T>
Result<T> fromRows(const pgdb::Rows& rows) {
  if (rows.Empty()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    auto v = rows[0].At<std::optional<bool>>(0);
    if (!v) return Fail(trace::Trace(v.error()));
    return v->value_or(false);
  } else if constexpr (IsList<T>::value) {
    auto v = rows[0].At<std::optional<T>>(0);
    if (!v) return Fail(trace::Trace(v.error()));
    return v->value_or(T{});
  } else {
    auto v = rows[0].At<std::optional<std::vector<T>>>(0);
    if (!v) return Fail(trace::Trace(v.error()));
    if (!*v || (*v)->empty()) return T{};
    return (**v)[0];
  }
}

pgdb::Param arrayParam(std::span<const std::string> items) { return pgdb::Param::TextArray(items); }
pgdb::Param arrayParam(std::span<const int64_t> items) { return pgdb::Param::Int64Array(items); }
pgdb::Param arrayParam(std::span<const double> items) { return pgdb::Param::Float64Array(items); }

// How a value travels to its column: a list as an array, a single value as an array of one, a
// boolean as itself.
template <typename T>
pgdb::Param columnParam(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return pgdb::Param(value);
  } else if constexpr (IsList<T>::value) {
    return arrayParam(std::span<const typename T::value_type>(value));
  } else {
    return arrayParam(std::span<const T>(&value, 1));
  }
}

// Element equality as the database sees it in array_remove: NaN equals NaN.
template <typename T>
bool sameElement(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) && std::isnan(b)) return true;
  }
  return a == b;
}

}  // namespace

template <typename T>
lapsekeep::Cache<T>& pgsqlSettingsDb::cache() {
  if constexpr (std::is_same_v<T, std::string>) return *stringCache_;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return *stringListCache_;
  else if constexpr (std::is_same_v<T, int64_t>) return *intCache_;
  else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return *intListCache_;
  else if constexpr (std::is_same_v<T, double>) return *floatCache_;
  else if constexpr (std::is_same_v<T, std::vector<double>>) return *floatListCache_;
  else {
    static_assert(std::is_same_v<T, bool>);
    return *boolCache_;
  }
}

// A single value and a list of its type share one column, so a write of either shape makes the
// other shape's cached answer wrong.
template <typename T>
void pgsqlSettingsDb::forgetOtherShape(std::string_view name) {
  if constexpr (IsList<T>::value) {
    cache<typename T::value_type>().Delete(name);
  } else if constexpr (!std::is_same_v<T, bool>) {
    cache<std::vector<T>>().Delete(name);
  }
}

Status pgsqlSettingsDb::write(const Context& ctx, std::vector<pgdb::Statement> stmts, bool idempotent) {
  const auto run = [&](pgdb::Pool& pool) -> Status {
    auto conn = pool.Acquire(ctx, pgdb::kTrustRecent);
    if (!conn) return Fail(trace::Trace(conn.error()));
    if (auto r = pgdb::ExecInTx(ctx, **conn, stmts); !r) return Fail(trace::Trace(r.error()));
    return {};
  };
  if (idempotent) {
    if (auto st = conn_.Run(ctx, run); !st) return Fail(trace::Trace(st.error()));
    return {};
  }
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = run(**pool); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<pgdb::Rows> pgsqlSettingsDb::query(const Context& ctx, std::string_view sql, pgdb::Params params) {
  pgdb::Rows rows;
  const Status st = conn_.Run(ctx, [&](pgdb::Pool& pool) -> Status {
    auto conn = pool.Acquire(ctx, pgdb::kTrustRecent);
    if (!conn) return Fail(trace::Trace(conn.error()));
    auto r = (*conn)->Query(ctx, sql, params);
    if (!r) return Fail(trace::Trace(r.error()));
    rows = std::move(*r);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return rows;
}

template <typename T>
void pgsqlSettingsDb::cacheSet(std::string_view name, T value) {
  cache<T>().Set(name, std::move(value), lapsekeep::UseCacheTTL);
  forgetOtherShape<T>(name);
}

template <typename T>
Status pgsqlSettingsDb::set(const Context& ctx, std::string_view name, std::string_view sql, T value) {
  pgdb::Statement stmt{sql, {name, columnParam(value)}, true};
  if (batching()) {
    return batchSet(ctx, name, std::move(stmt),
                    [this, key = std::string(name), v = std::move(value)]() mutable { cacheSet<T>(key, std::move(v)); });
  }
  if (auto st = write(ctx, {std::move(stmt)}, true); !st) return Fail(trace::Trace(st.error()));
  cacheSet<T>(name, std::move(value));
  return {};
}

template <typename T>
Result<T> pgsqlSettingsDb::get(const Context& ctx, std::string_view name, std::string_view sql) {
  if (batching()) {
    if (auto st = batchBarrier(ctx, name); !st) return Fail(trace::Trace(st.error()));
  }
  if (auto hit = cache<T>().GetValue(name)) return std::move(*hit);
  auto rows = query(ctx, sql, {name});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto value = fromRows<T>(*rows);
  if (!value) return Fail(trace::Trace(value.error()));
  cache<T>().Set(name, *value, lapsekeep::UseCacheTTL);
  return value;
}

// A list held in the cache is never changed in place: a new list replaces it.
template <typename T>
Status pgsqlSettingsDb::listChange(const Context& ctx, std::string_view name, const T& value,
                                   ListChange change, std::string_view sql, std::string_view listSql) {
  using List = std::vector<T>;
  if (batching()) {
    if (auto st = batchBarrier(ctx, name); !st) return Fail(trace::Trace(st.error()));
  }
  if (auto st = write(ctx, {{sql, {name, value}}}, false); !st) return Fail(trace::Trace(st.error()));
  forgetOtherShape<List>(name);
  if (auto hit = cache<List>().GetValue(name)) {
    List list = std::move(*hit);
    if (change == ListChange::Append) {
      list.push_back(value);
    } else {
      const auto removed = std::remove_if(list.begin(), list.end(), [&](const T& e) { return sameElement(e, value); });
      if (removed == list.end()) return {};
      list.erase(removed, list.end());
    }
    cache<List>().Set(name, std::move(list), lapsekeep::UseCacheTTL);
    return {};
  }
  // The change is stored; reading the list back caches it as the database now holds it.
  if (auto list = get<List>(ctx, name, listSql); !list) return Fail(trace::Trace(list.error()));
  return {};
}

bool pgsqlSettingsDb::contains(const Context& ctx, std::string_view name, std::string_view sql,
                               pgdb::Param value) {
  if (batching()) {
    if (auto st = batchBarrier(ctx, name); !st) {
      journal::Debug(trace::Trace(st.error()));
      return false;
    }
  }
  auto rows = query(ctx, sql, {name, std::move(value)});
  if (!rows) {
    journal::Debug(trace::Trace(rows.error()));
    return false;
  }
  auto count = rows->Empty() ? Result<int64_t>(0) : (*rows)[0].At<int64_t>(0);
  return count && *count > 0;
}

// --- Writes --------------------------------------------------------------------------------

Status pgsqlSettingsDb::SetString(const Context& ctx, std::string_view name, std::string_view value) {
  return set(ctx, name, kStrSql.set, NormalizeString(value));
}

Status pgsqlSettingsDb::SetStringList(const Context& ctx, std::string_view name,
                                      std::span<const std::string> values) {
  return set(ctx, name, kStrSql.set, NormalizeStringList(values));
}

Status pgsqlSettingsDb::SetInt(const Context& ctx, std::string_view name, int64_t value) {
  return set(ctx, name, kIntSql.set, value);
}

Status pgsqlSettingsDb::SetIntList(const Context& ctx, std::string_view name,
                                   std::span<const int64_t> values) {
  return set(ctx, name, kIntSql.set, std::vector<int64_t>(values.begin(), values.end()));
}

Status pgsqlSettingsDb::SetFloat(const Context& ctx, std::string_view name, double value) {
  return set(ctx, name, kFloatSql.set, value);
}

Status pgsqlSettingsDb::SetFloatList(const Context& ctx, std::string_view name,
                                     std::span<const double> values) {
  return set(ctx, name, kFloatSql.set, std::vector<double>(values.begin(), values.end()));
}

Status pgsqlSettingsDb::SetBool(const Context& ctx, std::string_view name, bool value) {
  return set(ctx, name, kSetBoolSql, value);
}

Status pgsqlSettingsDb::StrListAppend(const Context& ctx, std::string_view name, std::string_view value) {
  std::string v = NormalizeListEntry(value);
  if (v.empty()) return {};
  if (batching()) return batchAppend(ctx, name, std::move(v));
  return listChange<std::string>(ctx, name, v, ListChange::Append, kStrSql.append, kStrSql.get);
}

Status pgsqlSettingsDb::IntListAppend(const Context& ctx, std::string_view name, int64_t value) {
  return listChange<int64_t>(ctx, name, value, ListChange::Append, kIntSql.append, kIntSql.get);
}

Status pgsqlSettingsDb::FloatListAppend(const Context& ctx, std::string_view name, double value) {
  return listChange<double>(ctx, name, value, ListChange::Append, kFloatSql.append, kFloatSql.get);
}

Status pgsqlSettingsDb::StrListExclude(const Context& ctx, std::string_view name, std::string_view value) {
  const std::string v = NormalizeListEntry(value);
  if (v.empty()) return {};
  return listChange<std::string>(ctx, name, v, ListChange::Exclude, kStrSql.exclude, kStrSql.get);
}

Status pgsqlSettingsDb::IntListExclude(const Context& ctx, std::string_view name, int64_t value) {
  return listChange<int64_t>(ctx, name, value, ListChange::Exclude, kIntSql.exclude, kIntSql.get);
}

Status pgsqlSettingsDb::FloatListExclude(const Context& ctx, std::string_view name, double value) {
  return listChange<double>(ctx, name, value, ListChange::Exclude, kFloatSql.exclude, kFloatSql.get);
}

Status pgsqlSettingsDb::Del(const Context& ctx, std::string_view name) {
  pgdb::Statement stmt{kDelSql, {name}, true};
  if (batching()) return batchSet(ctx, name, std::move(stmt), [this, key = std::string(name)] { forget(key); });
  if (auto st = write(ctx, {std::move(stmt)}, true); !st) return Fail(trace::Trace(st.error()));
  forget(name);
  return {};
}

// Every column of the row is gone, so no cached type may answer for it any more.
void pgsqlSettingsDb::forget(std::string_view name) {
  stringCache_->Delete(name);
  stringListCache_->Delete(name);
  intCache_->Delete(name);
  intListCache_->Delete(name);
  floatCache_->Delete(name);
  floatListCache_->Delete(name);
  boolCache_->Delete(name);
}

void pgsqlSettingsDb::forgetAll() {
  stringCache_->DeleteAll();
  stringListCache_->DeleteAll();
  intCache_->DeleteAll();
  intListCache_->DeleteAll();
  floatCache_->DeleteAll();
  floatListCache_->DeleteAll();
  boolCache_->DeleteAll();
}

// --- Reads ---------------------------------------------------------------------------------

Result<std::string> pgsqlSettingsDb::GetString(const Context& ctx, std::string_view name) {
  return get<std::string>(ctx, name, kStrSql.get);
}

Result<std::vector<std::string>> pgsqlSettingsDb::GetStringList(const Context& ctx, std::string_view name) {
  return get<std::vector<std::string>>(ctx, name, kStrSql.get);
}

Result<int64_t> pgsqlSettingsDb::GetInt(const Context& ctx, std::string_view name) {
  return get<int64_t>(ctx, name, kIntSql.get);
}

Result<std::vector<int64_t>> pgsqlSettingsDb::GetIntList(const Context& ctx, std::string_view name) {
  return get<std::vector<int64_t>>(ctx, name, kIntSql.get);
}

Result<double> pgsqlSettingsDb::GetFloat(const Context& ctx, std::string_view name) {
  return get<double>(ctx, name, kFloatSql.get);
}

Result<std::vector<double>> pgsqlSettingsDb::GetFloatList(const Context& ctx, std::string_view name) {
  return get<std::vector<double>>(ctx, name, kFloatSql.get);
}

Result<bool> pgsqlSettingsDb::GetBool(const Context& ctx, std::string_view name) {
  return get<bool>(ctx, name, kGetBoolSql);
}

bool pgsqlSettingsDb::StrListContains(const Context& ctx, std::string_view name, std::string_view value) {
  const std::string v = NormalizeListEntry(value);
  if (batching()) {
    // A list collected in the batch holds what the database will hold.
    if (const auto it = batchLists_.find(name); it != batchLists_.end()) {
      return std::find(it->second.begin(), it->second.end(), v) != it->second.end();
    }
  }
  return contains(ctx, name, kStrSql.contains, v);
}

// --- Write batches -------------------------------------------------------------------------

bool pgsqlSettingsDb::batching() const {
  return batchOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void pgsqlSettingsDb::BeginWriteBatch() { batchOwner_.store(std::this_thread::get_id()); }

Status pgsqlSettingsDb::EndWriteBatch(const Context& ctx) {
  if (!batching()) return {};
  for (const auto& name : std::vector<std::string>(batchListOrder_)) settleList(name);
  const Status st = flushBatch(ctx);
  batchSets_.clear();
  batchLists_.clear();
  batchListOrder_.clear();
  batchOwner_.store(std::thread::id());
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlSettingsDb::batchSet(const Context& ctx, std::string_view name, pgdb::Statement stmt,
                                 std::function<void()> cacheUpdate) {
  settleList(name);
  batchSets_.push_back({std::move(stmt), std::move(cacheUpdate)});
  if (batchSets_.size() < batchGroupSize * batchGroupsPerSend) return {};
  if (auto st = flushBatch(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlSettingsDb::writeGroups(const Context& ctx, std::span<const pgdb::Statement> stmts) {
  return conn_.Run(ctx, [&](pgdb::Pool& pool) -> Status {
    auto conn = pool.Acquire(ctx, pgdb::kTrustRecent);
    if (!conn) return Fail(trace::Trace(conn.error()));
    // After a failure the connection may be left in the failed group's transaction: the pool
    // then closes it instead of taking it back, which ends that transaction.
    auto results = (*conn)->Pipeline(ctx, stmts);
    if (!results) return Fail(trace::Trace(results.error()));
    for (const pgdb::Rows& r : *results) {
      if (r.CommandTag() == "ROLLBACK") return Fail(trace::Trace(pgdb::ErrTxCommitRollback));
    }
    return {};
  });
}

Status pgsqlSettingsDb::flushBatch(const Context& ctx) {
  while (!batchSets_.empty()) {
    // Up to batchGroupsPerSend groups, each between its own BEGIN and COMMIT. A group lands
    // whole or not at all, and the server skips whatever follows a failure, so sending all of
    // them again after a broken connection leaves what one sending would.
    const size_t n = std::min(batchSets_.size(), batchGroupSize * batchGroupsPerSend);
    std::vector<pgdb::Statement> group;
    group.reserve(batchGroupSize);
    std::vector<pgdb::Statement> stmts;
    stmts.reserve(4 * batchGroupsPerSend);
    for (size_t i = 0; i < n; ++i) {
      group.push_back(std::move(batchSets_[i].stmt));
      if (group.size() < batchGroupSize && i != n - 1) continue;
      stmts.push_back({"BEGIN", {}});
      appendGroup(group, stmts);
      stmts.push_back({"COMMIT", {}});
      group.clear();
    }
    if (const Status st = writeGroups(ctx, stmts); !st) {
      // The groups before the failing one have landed, but which ones is not known here: no
      // cached value of this store is trusted any more, and nothing after it is sent.
      batchSets_.clear();
      forgetAll();
      return Fail(trace::Trace(st.error()));
    }
    for (size_t i = 0; i < n; ++i) batchSets_[i].cacheUpdate();
    batchSets_.erase(batchSets_.begin(), batchSets_.begin() + static_cast<ptrdiff_t>(n));
  }
  return {};
}

void pgsqlSettingsDb::settleList(std::string_view name) {
  const auto it = batchLists_.find(name);
  if (it == batchLists_.end()) return;
  std::vector<std::string> list = std::move(it->second);
  batchLists_.erase(it);
  std::erase(batchListOrder_, name);
  // Written as it stands: its entries were normalised when they were appended, and those it held
  // before stay as they were.
  pgdb::Statement stmt{kStrSql.set, {name, pgdb::Param::TextArray(list)}, true};
  batchSets_.push_back({std::move(stmt), [this, key = std::string(name), l = std::move(list)]() mutable {
                          cacheSet<std::vector<std::string>>(key, std::move(l));
                        }});
}

Status pgsqlSettingsDb::batchBarrier(const Context& ctx, std::string_view name) {
  settleList(name);
  if (auto st = flushBatch(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlSettingsDb::batchAppend(const Context& ctx, std::string_view name, std::string value) {
  if (const auto it = batchLists_.find(name); it != batchLists_.end()) {
    it->second.push_back(std::move(value));
    return {};
  }
  // The list as the database holds it now, the sets collected before included; the cache may be
  // behind another node's change.
  if (auto st = flushBatch(ctx); !st) return Fail(trace::Trace(st.error()));
  auto rows = query(ctx, kStrSql.get, {name});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto list = fromRows<std::vector<std::string>>(*rows);
  if (!list) return Fail(trace::Trace(list.error()));
  list->push_back(std::move(value));
  batchLists_.emplace(std::string(name), std::move(*list));
  batchListOrder_.emplace_back(name);
  return {};
}

bool pgsqlSettingsDb::IntListContains(const Context& ctx, std::string_view name, int64_t value) {
  return contains(ctx, name, kIntSql.contains, value);
}

bool pgsqlSettingsDb::FloatListContains(const Context& ctx, std::string_view name, double value) {
  return contains(ctx, name, kFloatSql.contains, value);
}

}  // namespace vesk::plugins::settingsdb::pgsql
