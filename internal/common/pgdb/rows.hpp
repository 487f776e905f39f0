// The rows of a statement's result, read by column name with typed getters. Values arrive in
// the server's text form and are converted on read; NULL reads as an empty optional.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"

struct pg_result;

namespace vesk::common::pgdb {

// Raw bytes of a bytea column.
struct Bytea {
  std::string bytes;
  friend bool operator==(const Bytea&, const Bytea&) = default;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Rows;

// One row of a result; valid while its Rows lives.
//
// Get<T> and At<T> read a column as T: std::string (any column as text, but a bytea column as its
// raw bytes), int64_t / int32_t / int (integers, range-checked), double, bool, Bytea,
// timeutil::Time (timestamptz keeps the offset the server wrote; timestamp is read as UTC),
// std::vector<std::string> (an array without NULL elements),
// std::vector<std::optional<std::string>>, std::vector<int64_t>, std::vector<double>; or
// std::optional of any of these, empty for NULL. A NULL read as a non-optional type, an unknown
// column and a value that does not convert are errors.
class Row {
public:
  Row(const Rows* rows, int index) : rows_(rows), index_(index) {}

  template <typename T>
  Result<T> Get(std::string_view column) const {
    auto idx = columnIndex(column);
    if (!idx) return Fail(idx.error());
    return At<T>(*idx);
  }

  template <typename T>
  Result<T> At(int column) const {
    if constexpr (IsOptional<T>::value) {
      if (auto st = checkColumn(column); !st) return Fail(st.error());
      if (isNull(column)) return T();
      auto v = At<typename T::value_type>(column);
      if (!v) return Fail(v.error());
      return T(std::move(*v));
    } else {
      if (auto st = checkColumn(column); !st) return Fail(st.error());
      if (isNull(column)) return Fail(nullError(column));
      T out{};
      if (auto st = convert(column, out); !st) return Fail(st.error());
      return out;
    }
  }

  // Whether the column is NULL; an unknown column is an error.
  Result<bool> IsNull(std::string_view column) const;
  // The column's value exactly as the server sent it, in its text form (a bytea column as its
  // escaped text, which reads back as the same bytes when bound as a parameter of that type);
  // empty for NULL. Valid while the Rows lives. An unknown column is an error.
  Result<std::optional<std::string_view>> Text(int column) const;
  int Index() const { return index_; }
  // The number of columns of the result.
  int Columns() const;

private:
  Result<int> columnIndex(std::string_view column) const;
  Status checkColumn(int column) const;
  bool isNull(int column) const;
  std::string_view text(int column) const;
  Error nullError(int column) const;

  Status convert(int column, std::string& out) const;
  Status convert(int column, int64_t& out) const;
  Status convert(int column, int32_t& out) const;
  Status convert(int column, double& out) const;
  Status convert(int column, bool& out) const;
  Status convert(int column, Bytea& out) const;
  Status convert(int column, timeutil::Time& out) const;
  Status convert(int column, std::vector<std::string>& out) const;
  Status convert(int column, std::vector<std::optional<std::string>>& out) const;
  Status convert(int column, std::vector<int64_t>& out) const;
  Status convert(int column, std::vector<double>& out) const;

  const Rows* rows_;
  int index_;
};

// A whole result: every row in memory, the affected-row count and the command tag.
class Rows {
public:
  Rows() = default;
  explicit Rows(pg_result* result);

  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  int Columns() const;
  std::string_view ColumnName(int column) const;
  // The position of the column named exactly `name` (case-sensitive); empty when absent.
  std::optional<int> ColumnIndex(std::string_view name) const;

  Row operator[](size_t i) const { return Row(this, static_cast<int>(i)); }
  // The first row, or ErrNoRows.
  Result<Row> One() const;

  // Rows affected by INSERT, UPDATE, DELETE, ... (0 when the command reports none).
  int64_t RowsAffected() const;
  // The command tag, e.g. "INSERT 0 1", "COMMIT", "ROLLBACK".
  std::string_view CommandTag() const;

  class Iterator {
  public:
    Iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

  private:
    const Rows* rows_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, Size()); }

  const pg_result* Raw() const { return result_.get(); }

private:
  std::shared_ptr<pg_result> result_;
};

// Converters from the server's text form, shared by the getters and by callers that hold text.
Result<int64_t> ParseInt(std::string_view text);
Result<double> ParseFloat(std::string_view text);
Result<bool> ParseBool(std::string_view text);
// A timestamp or timestamptz as the server writes it under DateStyle ISO (which every connection
// sets): "2024-02-29 13:04:05.123456", an offset "+05", "-03:30" or "+05:53:28" for timestamptz,
// and " BC" for years before 1. Without an offset the time is taken as UTC. "infinity" and
// "-infinity" have no such time and fail.
Result<timeutil::Time> ParseTimestamp(std::string_view text);

}  // namespace vesk::common::pgdb
