// A value bound to an SQLite statement parameter ("?"): NULL, a 64-bit integer, a double, a
// text or a blob. Booleans are stored as 0 and 1.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::common::sqlitedb {

// Bytes stored as a blob.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Arg {
public:
  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

  Arg() = default;
  Arg(std::nullptr_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : value_(static_cast<int64_t>(v)) {}
  Arg(bool v) : value_(int64_t{v ? 1 : 0}) {}
  Arg(double v) : value_(v) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(const char* v) : value_(std::string(v)) {}
  Arg(const std::string& v) : value_(v) {}
  Arg(std::string&& v) : value_(std::move(v)) {}
  Arg(Blob v) : value_(std::move(v)) {}
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}

  const Value& Get() const { return value_; }

private:
  Value value_;
};

using Args = std::vector<Arg>;

}  // namespace vesk::common::sqlitedb
