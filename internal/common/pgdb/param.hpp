// A value bound to a statement parameter ($1, $2, ...). Values never enter SQL text: each one
// travels beside the statement in its text form (bytea in binary form) with its type.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::common::pgdb {

// Type identifiers of the built-in types the layer binds.
namespace oid {
inline constexpr uint32_t kUnknown = 0;  // the server infers the type from the statement
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kTextArray = 1009;
inline constexpr uint32_t kInt8Array = 1016;
inline constexpr uint32_t kFloat8Array = 1022;
inline constexpr uint32_t kUUIDArray = 2951;
}  // namespace oid

// Scalars go with their type left to the server, which infers it from where the parameter stands
// (an integer serves an integer, bigint or numeric column or function argument alike); write
// "$1::bigint" where nothing tells. Arrays carry their type, so unnest($1) works.
class Param {
public:
  // NULL.
  Param() = default;
  Param(std::nullptr_t) {}
  // Text; its type is left to the server, so a text serves for text, uuid, jsonb, timestamps...
  // A text holding a NUL byte makes the statement fail before it is sent: libpq would cut it
  // there and no PostgreSQL text can hold one.
  Param(std::string_view text) : value_(std::string(text)) { refuseNul(); }
  Param(const char* text) : value_(std::string(text)) {}
  Param(const std::string& text) : value_(text) { refuseNul(); }
  Param(std::string&& text) : value_(std::move(text)) { refuseNul(); }
  // An integer in decimal.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) : value_(std::to_string(v)) {}
  // A double, written so that the server reads back the same double; infinities and NaN included.
  Param(double v);
  Param(bool v) : value_(v ? "true" : "false") {}
  // NULL when empty, the value otherwise.
  template <typename T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param()) {}

  // Raw bytes (bytea), sent in binary form: any byte, NUL included.
  static Param Bytea(std::string_view bytes);
  // Arrays, each bound as one parameter. A text element that cannot be sent (a NUL byte) and a
  // UUID element in neither accepted form make the statement fail before it is sent.
  static Param TextArray(std::span<const std::string> items);
  static Param TextArray(std::span<const std::optional<std::string>> items);
  static Param UUIDArray(std::span<const std::string> items);
  static Param Int64Array(std::span<const int64_t> items);
  static Param Float64Array(std::span<const double> items);

  bool IsNull() const { return !value_; }
  // The text (or bytes) sent; empty for NULL.
  const std::string& Value() const;
  uint32_t Type() const { return type_; }
  bool Binary() const { return binary_; }
  // Why this value cannot be sent; null when it can.
  const Error& Err() const { return err_; }

private:
  static Param Failed(Error err);
  void refuseNul();
  static Param Typed(std::string value, uint32_t type);

  std::optional<std::string> value_;
  uint32_t type_ = oid::kUnknown;
  bool binary_ = false;
  Error err_;
};

using Params = std::vector<Param>;

// The text a double is written as: the shortest text that reads back as the same double,
// "Infinity", "-Infinity" or "NaN".
std::string FormatFloat(double v);

}  // namespace vesk::common::pgdb
