// One table of cases for the typed operations of a settings store (string, integer, float,
// boolean and the three list types; append, exclude, contains, delete), run against any store
// through a factory, so that every store is held to the same answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::testsupport::settingstable {

namespace settingsdb = plugins::settingsdb;

// An argument or an expected answer; std::monostate where an operation has none.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>,
                           std::vector<int64_t>, std::vector<double>>;

enum class Op {
  SetString, SetStringList, SetInt, SetIntList, SetFloat, SetFloatList, SetBool,
  GetString, GetStringList, GetInt, GetIntList, GetFloat, GetFloatList, GetBool,
  StrListAppend, StrListExclude, StrListContains,
  IntListAppend, IntListExclude, IntListContains,
  FloatListAppend, FloatListExclude, FloatListContains,
  Del,
};

// One call: writes must succeed; reads must succeed with `want`; contains must answer `want`.
struct Step {
  Op op;
  Value arg;
  Value want;
  std::string suffix;  // appended to the case's key: a step on a neighbouring key
};

// What a store holds for a key, one field per value type, as the PostgreSQL store's columns hold
// it: a single value is a list of one; an absent field is no value of that type.
struct Stored {
  std::optional<std::vector<std::string>> Strings = std::nullopt;
  std::optional<std::vector<int64_t>> Ints = std::nullopt;
  std::optional<std::vector<double>> Floats = std::nullopt;
  std::optional<bool> Bool = std::nullopt;

  friend bool operator==(const Stored&, const Stored&) = default;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::optional<Stored> stored;  // what the store holds for the case's key afterwards; none: no row
};

// The cases; each one works on its own key, "table|<case name>" plus the step's suffix.
const std::vector<Case>& Cases();

// The store under test, and how to look behind it.
struct Target {
  std::shared_ptr<settingsdb::Plugin> store;
  // A store over the same data whose caches are cold (a second node); null: `store` again.
  std::function<std::shared_ptr<settingsdb::Plugin>()> reader;
  // What the store's database holds for a key, read without the store; empty: not checked.
  std::function<std::optional<Stored>(std::string_view key)> stored;
};

// Runs every case with GoogleTest expectations: its steps on the store, then what the database
// holds, then the seven reads of the key on a reader, which must answer what `stored` implies.
void RunAll(const Context& ctx, const Target& target);

// What a step's operation answered, or why it failed; for messages.
std::string Describe(const Value& v);

}  // namespace vesk::testsupport::settingstable
