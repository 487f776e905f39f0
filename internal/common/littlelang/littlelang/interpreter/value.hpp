// The values of the script language: nil, bool, int, byte string, and shared lists, maps and
// functions. Copying a Value copies ints and strings; lists and maps stay shared.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/littlelang/littlelang/tokenizer/tokenizer.hpp"

namespace vesk::common::littlelang::littlelang::interpreter {

struct Value;
class Interpreter;  // the evaluator that calls functions; not part of the operator core
class functionType;

using List = std::vector<Value>;
using Map = std::unordered_map<std::string, Value>;

struct Value {
  using Variant = std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<List>,
                               std::shared_ptr<Map>, std::shared_ptr<functionType>>;

  Value() = default;  // nil
  Value(bool b) : v(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v(static_cast<int64_t>(i)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::shared_ptr<List> l) : v(std::move(l)) {}
  Value(std::shared_ptr<Map> m) : v(std::move(m)) {}
  Value(std::shared_ptr<functionType> f) : v(std::move(f)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  // The content when the value is of that kind, null otherwise.
  const bool* Bool() const { return std::get_if<bool>(&v); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v); }
  const std::string* Str() const { return std::get_if<std::string>(&v); }
  List* ListOf() const {
    auto p = std::get_if<std::shared_ptr<List>>(&v);
    return p ? p->get() : nullptr;
  }
  Map* MapOf() const {
    auto p = std::get_if<std::shared_ptr<Map>>(&v);
    return p ? p->get() : nullptr;
  }
  functionType* Function() const {
    auto p = std::get_if<std::shared_ptr<functionType>>(&v);
    return p ? p->get() : nullptr;
  }

  Variant v;
};

// A new list or map value holding `items`.
inline Value NewList(List items = {}) { return Value(std::make_shared<List>(std::move(items))); }
inline Value NewMap(Map items = {}) { return Value(std::make_shared<Map>(std::move(items))); }

// A callable value: a built-in or a user-defined function. A raise is the returned error.
class functionType {
public:
  virtual ~functionType() = default;
  virtual Result<Value> call(Interpreter* interp, tokenizer::Position pos,
                             std::span<const Value> args) = 0;
  virtual std::string name() const = 0;
};

}  // namespace vesk::common::littlelang::littlelang::interpreter
