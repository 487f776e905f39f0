/*
 * Turns C++ values into the text or bytes that travel with a statement. The array factories each
 * build one PostgreSQL array literal and pair it with its array type through Typed. A value that
 * cannot be sent throws nothing here: the Param carries the reason in `err_`, for the sender to
 * read through Err().
 */
#include "internal/common/pgdb/param.hpp"

#include <cmath>

#include <fmt/format.h>

#include "internal/common/pgdb/array.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

std::string FormatFloat(double v) {
  // fmt would write these values as "nan" and "inf", so they are spelled out before it is reached.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

Param::Param(double v) : value_(FormatFloat(v)) {}

const std::string& Param::Value() const {
  // Static, so that the reference returned for NULL outlives the call.
  static const std::string empty;
  return value_ ? *value_ : empty;
}

Param Param::Failed(Error err) {
  Param p;
  p.err_ = std::move(err);
  return p;
}

// The error names only the offset: a parameter may be a secret.
void Param::refuseNul() {
  // Needs `value_` to be set. The text is kept and only `err_` marks it: a NUL after "ab" is
  // reported at offset 2.
  if (const auto at = value_->find('\0'); at != std::string::npos) {
    err_ = trace::Errorf("text parameter holds a NUL byte at offset {}", at);
  }
}

Param Param::Typed(std::string value, uint32_t type) {
  Param p;
  p.value_ = std::move(value);
  p.type_ = type;
  return p;
}

Param Param::Bytea(std::string_view bytes) {
  Param p = Typed(std::string(bytes), oid::kBytea);
  p.binary_ = true;
  return p;
}

Param Param::TextArray(std::span<const std::string> items) {
  auto lit = EncodeArray(items);
  if (!lit) return Failed(trace::Trace(lit.error()));
  return Typed(std::move(*lit), oid::kTextArray);
}

Param Param::TextArray(std::span<const std::optional<std::string>> items) {
  auto lit = EncodeArray(items);
  if (!lit) return Failed(trace::Trace(lit.error()));
  return Typed(std::move(*lit), oid::kTextArray);
}

Param Param::UUIDArray(std::span<const std::string> items) {
  std::vector<std::string> canonical;
  canonical.reserve(items.size());
  for (const auto& item : items) {
    auto u = NormalizeUUID(item);
    // One bad element fails the whole array.
    if (!u) return Failed(trace::Trace(u.error()));
    canonical.push_back(std::move(*u));
  }
  auto lit = EncodeArray(canonical);
  if (!lit) return Failed(trace::Trace(lit.error()));
  return Typed(std::move(*lit), oid::kUUIDArray);
}

Param Param::Int64Array(std::span<const int64_t> items) {
  // Doubled braces are literal ones in fmt: 1, 2, 3 gives "{1,2,3}", and no items give "{}".
  return Typed(fmt::format("{{{}}}", fmt::join(items, ",")), oid::kInt8Array);
}

Param Param::Float64Array(std::span<const double> items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += FormatFloat(items[i]);
  }
  out += '}';
  return Typed(std::move(out), oid::kFloat8Array);
}

}  // namespace vesk::common::pgdb
