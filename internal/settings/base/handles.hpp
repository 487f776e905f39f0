// Setting handles: a typed setting bound to its storage key. A handle holds nothing but the key;
// every operation goes to the active settings store at the moment of the call, so one handle
// reads whichever store is active. Handles never change after they are made and may be used
// from any thread.
//
// Error forms (Get, Set, Append, Del, Exclude) return the store's failure with one trace line
// added, and a failed Get carries no value. Must forms panic with that error traced once more;
// run them inside noerrors::PanicToError. With no active store every operation fails with
// "no settings db" (Contains answers false).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::settings::base {

struct Bool {
  std::string Name;  // the storage key

  Result<bool> Get(const Context& ctx) const;   // GetBool; false when unset
  bool MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, bool value) const;  // SetBool
  void MustSet(const Context& ctx, bool value) const;
  Status Del(const Context& ctx) const;  // Del: afterwards the setting reads as unset
  void MustDel(const Context& ctx) const;
};

struct Int64 {
  std::string Name;

  Result<int64_t> Get(const Context& ctx) const;  // GetInt; 0 when unset
  int64_t MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, int64_t value) const;  // SetInt
  void MustSet(const Context& ctx, int64_t value) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
};

// Only the panicking forms exist; a failure is traced once before the panic.
struct Int64List {
  std::string Name;

  std::vector<int64_t> MustGet(const Context& ctx) const;  // GetIntList
  void MustSet(const Context& ctx, std::span<const int64_t> values) const;  // SetIntList
};

// The store keeps the value trimmed of surrounding white space.
struct String {
  std::string Name;

  Result<std::string> Get(const Context& ctx) const;  // GetString; "" when unset
  std::string MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, std::string_view value) const;  // SetString
  void MustSet(const Context& ctx, std::string_view value) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
};

// The store keeps each entry trimmed, without spaces and lower-cased, empty entries dropped, so
// a list read back may differ from the one written.
struct StringList {
  std::string Name;

  Result<std::vector<std::string>> Get(const Context& ctx) const;  // GetStringList
  std::vector<std::string> MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, std::span<const std::string> values) const;  // SetStringList
  void MustSet(const Context& ctx, std::span<const std::string> values) const;

  // StrListAppend once per value, in order, stopping at the first failure (the values before it
  // stay appended). No values: nothing is called and the result is success.
  Status Append(const Context& ctx, std::span<const std::string> values) const;
  void MustAppend(const Context& ctx, std::span<const std::string> values) const;
  // StrListExclude once per value, in order, stopping at the first failure.
  Status Exclude(const Context& ctx, std::span<const std::string> values) const;
  // StrListContains: the store's answer; a failing store answers false.
  bool Contains(const Context& ctx, std::string_view value) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;

  // The same with the values given one by one: Append(ctx, "a", "b").
  template <typename... V>
    requires(std::convertible_to<const V&, std::string_view> && ...)
  Status Append(const Context& ctx, const V&... values) const {
    const std::array<std::string, sizeof...(V)> list{std::string(std::string_view(values))...};
    return Append(ctx, std::span<const std::string>(list));
  }
  template <typename... V>
    requires(std::convertible_to<const V&, std::string_view> && ...)
  void MustAppend(const Context& ctx, const V&... values) const {
    const std::array<std::string, sizeof...(V)> list{std::string(std::string_view(values))...};
    MustAppend(ctx, std::span<const std::string>(list));
  }
  template <typename... V>
    requires(std::convertible_to<const V&, std::string_view> && ...)
  Status Exclude(const Context& ctx, const V&... values) const {
    const std::array<std::string, sizeof...(V)> list{std::string(std::string_view(values))...};
    return Exclude(ctx, std::span<const std::string>(list));
  }
};

// New handles bound to `name`.
Bool NewBool(std::string name);
Int64 NewInt64(std::string name);
Int64List NewInt64List(std::string name);
String NewString(std::string name);
StringList NewStringList(std::string name);

}  // namespace vesk::settings::base
