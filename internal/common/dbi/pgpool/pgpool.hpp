// Query objects over a PostgreSQL pool (or any pgdb::Querier): rows walked one by one, rows read
// into new records matched by column name, and a one-column result read as a list. They hold
// only a reference to the querier, own nothing, and are made where they are used:
//
//   auto users = pgpool::Struct<types::User>(pool).Query(ctx, "SELECT id, email FROM ...", {...});
//
// Safe to use from several threads as far as the querier (or transaction) given to them is.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/records/columns.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::dbi::pgpool {

// The querier itself: Query(pool).EachRow(ctx, sql, params, fn) is pgdb::Querier::EachRow (the
// first failing call of `fn` ends the walk; its error comes back with one trace line).
inline pgdb::Querier& Query(pgdb::Querier& e) { return e; }

namespace detail {

Error noFieldError(std::string_view column);
Error columnCountError(int columns);

// Reads column `column` of a row into field I of the record's columns.
template <typename T, size_t I>
Status setField(const pgdb::Row& row, int column, T& out) {
  const auto& col = std::get<I>(records::RecordColumns<T>::value);
  using Field = std::remove_cvref_t<decltype(out.*(col.member))>;
  auto v = row.At<Field>(column);
  if (!v) return Fail(v.error());
  out.*(col.member) = std::move(*v);
  return {};
}

// For each column of a result, the setter of the record field of the same name.
template <typename T>
class RowMapper {
public:
  using Setter = Status (*)(const pgdb::Row&, int, T&);

  // Fails when a column has no field of its name in T.
  static Result<RowMapper> For(const pgdb::Rows& rows) {
    RowMapper m;
    m.setters_.reserve(static_cast<size_t>(rows.Columns()));
    for (int c = 0; c < rows.Columns(); ++c) {
      const Setter s = find(rows.ColumnName(c), std::make_index_sequence<kFields>());
      if (!s) return Fail(noFieldError(rows.ColumnName(c)));
      m.setters_.push_back(s);
    }
    return m;
  }

  // A new record from the row; fields without a column keep their zero value.
  Result<T> Read(const pgdb::Row& row) const {
    T out{};
    for (size_t c = 0; c < setters_.size(); ++c) {
      if (auto st = setters_[c](row, static_cast<int>(c), out); !st) return Fail(st.error());
    }
    return out;
  }

private:
  static constexpr size_t kFields =
      std::tuple_size_v<std::remove_cvref_t<decltype(records::RecordColumns<T>::value)>>;

  template <size_t... I>
  static Setter find(std::string_view name, std::index_sequence<I...>) {
    Setter s = nullptr;
    ((std::get<I>(records::RecordColumns<T>::value).name == name ? (s = &setField<T, I>, true) : false) || ...);
    return s;
  }

  std::vector<Setter> setters_;
};

}  // namespace detail

// Rows into new records of T, matched by the column names of records::RecordColumns<T>: a column
// without a field fails the read, a field without a column stays zero, NULL fails a field that is
// not optional.
template <typename T>
class StructQuery {
public:
  explicit StructQuery(pgdb::Querier& e) : e_(e) {}

  // Every row, in order; no row gives an empty list. Failures come back traced.
  Result<std::vector<T>> Query(const Context& ctx, std::string_view sql, const pgdb::Params& params = {}) const {
    return all(ctx, e_, sql, params);
  }
  // The first row; further rows are ignored. A failure to run the statement comes back traced;
  // no row is pgdb::ErrNoRows itself, and that and a failed conversion come back without a trace
  // line, so that callers can treat them as a record that does not exist.
  Result<T> QueryOne(const Context& ctx, std::string_view sql, const pgdb::Params& params = {}) const {
    return one(ctx, e_, sql, params);
  }
  // The same inside a transaction the caller holds; the querier of this object is not used.
  Result<std::vector<T>> TxQuery(const Context& ctx, pgdb::Tx& tx, std::string_view sql,
                                 const pgdb::Params& params = {}) const {
    return all(ctx, tx, sql, params);
  }
  Result<T> TxQueryOne(const Context& ctx, pgdb::Tx& tx, std::string_view sql, const pgdb::Params& params = {}) const {
    return one(ctx, tx, sql, params);
  }

private:
  static Result<std::vector<T>> all(const Context& ctx, pgdb::Querier& q, std::string_view sql,
                                    const pgdb::Params& params) {
    auto rows = q.Query(ctx, sql, params);
    if (!rows) return Fail(trace::Trace(rows.error()));
    auto mapper = detail::RowMapper<T>::For(*rows);
    if (!mapper) return Fail(trace::Trace(mapper.error()));
    std::vector<T> out;
    out.reserve(rows->Size());
    for (const pgdb::Row row : *rows) {
      auto rec = mapper->Read(row);
      if (!rec) return Fail(trace::Trace(rec.error()));
      out.push_back(std::move(*rec));
    }
    return out;
  }

  static Result<T> one(const Context& ctx, pgdb::Querier& q, std::string_view sql, const pgdb::Params& params) {
    auto rows = q.Query(ctx, sql, params);
    if (!rows) return Fail(trace::Trace(rows.error()));
    auto mapper = detail::RowMapper<T>::For(*rows);
    if (!mapper) return Fail(mapper.error());
    auto first = rows->One();
    if (!first) return Fail(first.error());
    return mapper->Read(*first);
  }

  pgdb::Querier& e_;
};

template <typename T>
StructQuery<T> Struct(pgdb::Querier& e) {
  return StructQuery<T>(e);
}

// A one-column result as a list of T (any type pgdb::Row reads), in row order; no row gives an
// empty list. A result of another number of columns, and every other failure, come back traced.
template <typename T>
class SliceQuery {
public:
  explicit SliceQuery(pgdb::Querier& e) : e_(e) {}

  Result<std::vector<T>> Query(const Context& ctx, std::string_view sql, const pgdb::Params& params = {}) const {
    return all(ctx, e_, sql, params);
  }
  Result<std::vector<T>> TxQuery(const Context& ctx, pgdb::Tx& tx, std::string_view sql,
                                 const pgdb::Params& params = {}) const {
    return all(ctx, tx, sql, params);
  }

private:
  static Result<std::vector<T>> all(const Context& ctx, pgdb::Querier& q, std::string_view sql,
                                    const pgdb::Params& params) {
    auto rows = q.Query(ctx, sql, params);
    if (!rows) return Fail(trace::Trace(rows.error()));
    if (rows->Columns() != 1) return Fail(trace::Trace(detail::columnCountError(rows->Columns())));
    std::vector<T> out;
    out.reserve(rows->Size());
    for (const pgdb::Row row : *rows) {
      auto v = row.At<T>(0);
      if (!v) return Fail(trace::Trace(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }

  pgdb::Querier& e_;
};

template <typename T>
SliceQuery<T> Slice(pgdb::Querier& e) {
  return SliceQuery<T>(e);
}

}  // namespace vesk::common::dbi::pgpool
