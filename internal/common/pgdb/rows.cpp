#include "internal/common/pgdb/rows.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <libpq-fe.h>

#include "internal/common/format/format.hpp"
#include "internal/common/pgdb/array.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(trace::Errorf("cannot read {} as an integer", format::Quote(text)));
  }
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(trace::Errorf("cannot read {} as a float", format::Quote(text)));
  }
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "t" || text == "true") return true;
  if (text == "f" || text == "false") return false;
  return Fail(trace::Errorf("cannot read {} as a boolean", format::Quote(text)));
}

Rows::Rows(pg_result* result) : result_(result, PQclear) {}

size_t Rows::Size() const { return result_ ? static_cast<size_t>(PQntuples(result_.get())) : 0; }

int Rows::Columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::ColumnName(int column) const {
  const char* name = result_ ? PQfname(result_.get(), column) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

std::optional<int> Rows::ColumnIndex(std::string_view name) const {
  // PQfnumber folds unquoted names to lower case; columns are matched exactly here.
  for (int i = 0; i < Columns(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return std::nullopt;
}

Result<Row> Rows::One() const {
  if (Empty()) return Fail(ErrNoRows);
  return (*this)[0];
}

int64_t Rows::RowsAffected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  if (!n || !*n) return 0;
  auto v = ParseInt(n);
  return v ? *v : 0;
}

std::string_view Rows::CommandTag() const {
  const char* tag = result_ ? PQcmdStatus(result_.get()) : nullptr;
  return tag ? std::string_view(tag) : std::string_view();
}

Result<int> Row::columnIndex(std::string_view column) const {
  if (auto i = rows_->ColumnIndex(column)) return *i;
  return Fail(trace::Errorf("no column {} in the result", format::Quote(column)));
}

Status Row::checkColumn(int column) const {
  if (column < 0 || column >= rows_->Columns() || index_ < 0 ||
      static_cast<size_t>(index_) >= rows_->Size()) {
    return Fail(trace::Errorf("no column {} in row {} of the result", column, index_));
  }
  return {};
}

bool Row::isNull(int column) const { return PQgetisnull(rows_->Raw(), index_, column) != 0; }

std::string_view Row::text(int column) const {
  return std::string_view(PQgetvalue(rows_->Raw(), index_, column),
                          static_cast<size_t>(PQgetlength(rows_->Raw(), index_, column)));
}

Error Row::nullError(int column) const {
  return trace::Errorf("column {} is NULL", format::Quote(rows_->ColumnName(column)));
}

Result<bool> Row::IsNull(std::string_view column) const {
  auto idx = columnIndex(column);
  if (!idx) return Fail(idx.error());
  return isNull(*idx);
}

namespace {

template <typename T, typename Parse>
Status assign(T& out, Parse&& parse, std::string_view column) {
  auto v = parse();
  if (!v) return Fail(trace::Errorf("column {}: {}", format::Quote(column), trace::UnTrace(v.error()).Message()));
  out = std::move(*v);
  return {};
}

template <typename T, typename Elem>
Result<std::vector<T>> decodeElements(std::string_view literal, Elem&& elem) {
  auto items = DecodeArray(literal);
  if (!items) return Fail(items.error());
  std::vector<T> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    if (!item) return Fail(trace::Error("array holds a NULL element"));
    auto v = elem(*item);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

Status Row::convert(int column, std::string& out) const {
  out = std::string(text(column));
  return {};
}

Status Row::convert(int column, int64_t& out) const {
  return assign(out, [&] { return ParseInt(text(column)); }, rows_->ColumnName(column));
}

Status Row::convert(int column, int32_t& out) const {
  return assign(
      out,
      [&]() -> Result<int32_t> {
        auto v = ParseInt(text(column));
        if (!v) return Fail(v.error());
        if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
          return Fail(trace::Errorf("{} does not fit a 32-bit integer", *v));
        }
        return static_cast<int32_t>(*v);
      },
      rows_->ColumnName(column));
}

Status Row::convert(int column, double& out) const {
  return assign(out, [&] { return ParseFloat(text(column)); }, rows_->ColumnName(column));
}

Status Row::convert(int column, bool& out) const {
  return assign(out, [&] { return ParseBool(text(column)); }, rows_->ColumnName(column));
}

Status Row::convert(int column, Bytea& out) const {
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(rows_->Raw(), index_, column)), &len);
  if (!raw) return Fail(trace::Errorf("column {}: bad bytea text", format::Quote(rows_->ColumnName(column))));
  out.bytes.assign(reinterpret_cast<const char*>(raw), len);
  PQfreemem(raw);
  return {};
}

Status Row::convert(int column, std::vector<std::string>& out) const {
  return assign(
      out,
      [&] {
        return decodeElements<std::string>(text(column), [](std::string& s) -> Result<std::string> {
          return std::move(s);
        });
      },
      rows_->ColumnName(column));
}

Status Row::convert(int column, std::vector<std::optional<std::string>>& out) const {
  return assign(out, [&] { return DecodeArray(text(column)); }, rows_->ColumnName(column));
}

Status Row::convert(int column, std::vector<int64_t>& out) const {
  return assign(
      out, [&] { return decodeElements<int64_t>(text(column), [](const std::string& s) { return ParseInt(s); }); },
      rows_->ColumnName(column));
}

Status Row::convert(int column, std::vector<double>& out) const {
  return assign(
      out, [&] { return decodeElements<double>(text(column), [](const std::string& s) { return ParseFloat(s); }); },
      rows_->ColumnName(column));
}

}  // namespace vesk::common::pgdb
