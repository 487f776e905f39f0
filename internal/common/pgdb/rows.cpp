/*
 * Decodes the text results of libpq into C++ values. A Rows shares ownership of one result and
 * hands out Row views that point back to it. Reading a value goes through Row::At, which checks
 * the column and row, then NULL, and only then calls the convert overload for the requested type.
 * Those overloads rely on the checks having run: they fetch the cell's text and hand it to a Parse
 * function, the array decoder or the bytea decoder. A failed conversion comes back as an error
 * that names the column.
 */
#include "internal/common/pgdb/rows.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <libpq-fe.h>

#include "internal/common/format/format.hpp"
#include "internal/common/numbers/numbers.hpp"
#include "internal/common/pgdb/array.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

Result<int64_t> ParseInt(std::string_view text) {
  const auto v = numbers::ParseInteger<int64_t>(text, numbers::Sign::Minus);
  if (!v) return Fail(trace::Errorf("cannot read {} as an integer", format::Quote(text)));
  return *v;
}

Result<double> ParseFloat(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // "1.5x". A value out of range, such as "1e999", fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(trace::Errorf("cannot read {} as a float", format::Quote(text)));
  }
  return v;
}

// The server writes a boolean column as t or f, and a boolean cast to text as true or false; other
// spellings and upper case fail.
Result<bool> ParseBool(std::string_view text) {
  if (text == "t" || text == "true") return true;
  if (text == "f" || text == "false") return false;
  return Fail(trace::Errorf("cannot read {} as a boolean", format::Quote(text)));
}

namespace {

// The unsigned decimal at the front of `text`, at least `minDigits` and at most `maxDigits` long;
// advances `text` past it.
std::optional<int64_t> takeNumber(std::string_view& text, size_t minDigits, size_t maxDigits) {
  size_t n = 0;
  int64_t v = 0;
  while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') v = v * 10 + (text[n++] - '0');
  // Too few digits leave `text` untouched. Digits beyond maxDigits stay in it and make the
  // caller's next separator check fail. The callers ask for at most 9 digits, so v cannot
  // overflow.
  if (n < minDigits) return std::nullopt;
  text.remove_prefix(n);
  return v;
}

// Consumes c only on a match, so callers can also use it to probe for optional parts such as the
// fraction.
bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Result<timeutil::Time> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(trace::Errorf("cannot read {} as a timestamp", format::Quote(text))); };
  std::string_view s = text;
  bool bc = false;
  // The era comes last, after any offset, so it is cut off before the fields are read from the
  // front.
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  const auto y = takeNumber(s, 4, 7);
  if (!y || !takeChar(s, '-')) return bad();
  const auto mo = takeNumber(s, 2, 2);
  if (!mo || !takeChar(s, '-')) return bad();
  const auto d = takeNumber(s, 2, 2);
  if (!d || !takeChar(s, ' ')) return bad();
  const auto h = takeNumber(s, 2, 2);
  if (!h || !takeChar(s, ':')) return bad();
  const auto mi = takeNumber(s, 2, 2);
  if (!mi || !takeChar(s, ':')) return bad();
  const auto sec = takeNumber(s, 2, 2);
  if (!sec) return bad();
  int64_t nanos = 0;
  if (takeChar(s, '.')) {
    const size_t before = s.size();
    const auto frac = takeNumber(s, 1, 9);
    if (!frac) return bad();
    nanos = *frac;
    // Scales the fraction to nine digits: ".5" reads as 5 with one digit, is multiplied by ten
    // eight times and gives 500000000.
    for (size_t digits = before - s.size(); digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (!s.empty()) {
    // The sign is noted before takeChar consumes it, and applies to the whole offset: "-03:30" is
    // -(10800 + 1800) = -12600.
    const int sign = s.front() == '-' ? -1 : 1;
    if (!takeChar(s, '+') && !takeChar(s, '-')) return bad();
    const auto oh = takeNumber(s, 2, 2);
    if (!oh) return bad();
    int64_t off = *oh * 3600;
    // Minutes, then seconds, each optional: "+05:53:28" adds 53 * 60 and 28 to 18000, giving
    // 21208. Anything left after them is an error.
    for (int64_t unit : {60, 1}) {
      if (!takeChar(s, ':')) break;
      const auto part = takeNumber(s, 2, 2);
      if (!part) return bad();
      off += *part * unit;
    }
    if (!s.empty()) return bad();
    offset = static_cast<int32_t>(sign * off);
  }
  // The calendar has a year 0, which is 1 BC, so 44 BC becomes year -43.
  const year_month_day ymd{year{static_cast<int>(bc ? 1 - *y : *y)}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return bad();
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  // The fields are local wall-clock time, so the offset is subtracted to reach UTC: 05:30:00+05:30
  // on 1970-01-01 gives 19800 - 19800 = 0. Before 1970 the seconds are negative while nanos still
  // counts forward.
  return timeutil::Time::FromUnix(days * 86400 + *h * 3600 + *mi * 60 + *sec - offset, nanos, offset);
}

// Takes ownership: copies of a Rows share the result, and PQclear runs when the last one goes.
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
    // When two columns share a name, the first one wins; the later one can be reached only by
    // position.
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
  // libpq returns an empty string for commands that have no count.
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
  // Rows::operator[] does not check its index, so a row past the end is caught here. The test for
  // a negative index_ must come before the cast to size_t, which would turn it into a huge number.
  if (column < 0 || column >= rows_->Columns() || index_ < 0 ||
      static_cast<size_t>(index_) >= rows_->Size()) {
    return Fail(trace::Errorf("no column {} in row {} of the result", column, index_));
  }
  return {};
}

// Needed before text(), because libpq returns an empty string for NULL as well as for an empty
// value.
bool Row::isNull(int column) const { return PQgetisnull(rows_->Raw(), index_, column) != 0; }

std::string_view Row::text(int column) const {
  return std::string_view(PQgetvalue(rows_->Raw(), index_, column),
                          static_cast<size_t>(PQgetlength(rows_->Raw(), index_, column)));
}

Error Row::nullError(int column) const {
  return trace::Errorf("column {} is NULL", format::Quote(rows_->ColumnName(column)));
}

int Row::Columns() const { return rows_->Columns(); }

Result<bool> Row::IsNull(std::string_view column) const {
  auto idx = columnIndex(column);
  if (!idx) return Fail(idx.error());
  return isNull(*idx);
}

Result<std::optional<std::string_view>> Row::Text(int column) const {
  if (auto st = checkColumn(column); !st) return Fail(st.error());
  if (isNull(column)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(text(column));
}

namespace {

// Writes `out` only when parsing succeeds, and puts the column in front of the parser's message,
// as in: column "n": cannot read "x" as an integer.
template <typename T, typename Parse>
Status assign(T& out, Parse&& parse, std::string_view column) {
  auto v = parse();
  if (!v) return Fail(trace::Errorf("column {}: {}", format::Quote(column), trace::UnTrace(v.error()).Message()));
  out = std::move(*v);
  return {};
}

// All or nothing: the first NULL or unreadable element fails the whole array. Items are passed as
// mutable references so that a string element can be moved out instead of copied.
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
  // The column's type decides, not the text: a bytea value arrives escaped and has to be decoded
  // to give its raw bytes.
  if (PQftype(rows_->Raw(), column) == oid::kBytea) {
    Bytea bytes;
    if (auto st = convert(column, bytes); !st) return st;
    out = std::move(bytes.bytes);
    return {};
  }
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
        // Parsed as 64 bits first, so 3000000000 is reported as too large instead of wrapping.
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
  // The bytes may include zeros, so the length comes from len. They are copied before libpq's
  // buffer is released with PQfreemem.
  out.bytes.assign(reinterpret_cast<const char*>(raw), len);
  PQfreemem(raw);
  return {};
}

Status Row::convert(int column, timeutil::Time& out) const {
  return assign(out, [&] { return ParseTimestamp(text(column)); }, rows_->ColumnName(column));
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
  // Skips decodeElements, which would refuse the NULL elements this type can hold.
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
