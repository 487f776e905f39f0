// JSON conversion of the shared records: the system's JSON type, member decoding with the rules
// stored documents were written for (see DecodeJsonObject), and text parsing without exceptions.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::common::records {

// Objects keep their members in the order written, so a record comes out in field order and a
// document read and written again keeps its order.
using Json = nlohmann::ordered_json;

// A list that may be absent: written as null when absent and as an array ("[]" when empty)
// otherwise; stored documents tell the two apart.
template <typename T>
using NullableList = std::optional<std::vector<T>>;

// The elements of a nullable list; an absent list has none.
template <typename T>
const std::vector<T>& Items(const NullableList<T>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// A JSON value of the wrong type for the member it was read into. Thrown only inside the decoding
// functions below; ParseJson and DecodeJsonText turn it into an error.
class JsonTypeError : public std::exception {
public:
  JsonTypeError(std::string got, std::string want);
  const char* what() const noexcept override { return text_.c_str(); }
  // The same error seen from one level further out: `step` is a member name or "[i]".
  JsonTypeError Within(std::string_view step) const;

private:
  std::string got_, want_, path_, text_;
  void Render();
};

// Scalars: a JSON null leaves the value as it is; any other type than the one named fails.
void DecodeJson(const Json& v, std::string& out);
void DecodeJson(const Json& v, bool& out);
void DecodeJson(const Json& v, int64_t& out);   // integers only, no fractions or exponents
void DecodeJson(const Json& v, uint64_t& out);  // non-negative integers only
void DecodeJson(const Json& v, double& out);
void DecodeJson(const Json& v, Json& out);  // any value, null included
// RFC 3339 text; null leaves the time as it is.
void DecodeJson(const Json& v, common::timeutil::Time& out);

// The container forms below call each other, so all are declared before any is defined.
template <typename T>
void DecodeJson(const Json& v, T& out);
template <typename T>
void DecodeJson(const Json& v, std::optional<T>& out);
template <typename T>
void DecodeJson(const Json& v, NullableList<T>& out);
template <typename T>
void DecodeJson(const Json& v, std::vector<T>& out);
template <typename T>
void DecodeJson(const Json& v, std::map<std::string, T>& out);
template <typename T>
void DecodeJson(const Json& v, std::map<int64_t, T>& out);

// Records: through their from_json; null leaves the record as it is.
template <typename T>
void DecodeJson(const Json& v, T& out) {
  if (!v.is_null()) from_json(v, out);
}

// A reference that may be absent: null makes it absent, anything else is decoded into it.
template <typename T>
void DecodeJson(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  DecodeJson(v, *out);
}

void ThrowIfNotArray(const Json& v, std::string_view want);
void ThrowIfNotObject(const Json& v, std::string_view want);
std::optional<int64_t> ParseDecimalKey(std::string_view key);

// Keeps the first type error met inside a compound value, seen from the member or element where
// it happened, so that the remaining members are still decoded before it is thrown.
class FirstJsonError {
public:
  template <typename Fn>
  void Try(std::string_view step, Fn&& decode) {
    try {
      decode();
    } catch (const JsonTypeError& e) {
      Note(e.Within(step));
    }
  }
  void Note(JsonTypeError e) {
    if (!first_) first_ = std::move(e);
  }
  void ThrowIfAny() const {
    if (first_) throw *first_;
  }

private:
  std::optional<JsonTypeError> first_;
};

// A nullable list: null makes it absent; a value that is no array leaves it as it was.
template <typename T>
void DecodeJson(const Json& v, NullableList<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  ThrowIfNotArray(v, "list");
  if (!out) out.emplace();
  DecodeJson(v, *out);
}

// Lists: null empties the list; an element of the wrong type fails the list after the other
// elements are decoded, and stays a zero value.
template <typename T>
void DecodeJson(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  ThrowIfNotArray(v, "list");
  out.assign(v.size(), T{});
  FirstJsonError first;
  for (size_t i = 0; i < v.size(); i++) {
    first.Try("[" + std::to_string(i) + "]", [&] { DecodeJson(v[i], out[i]); });
  }
  first.ThrowIfAny();
}

// Maps: null empties the map; members are added to what the map holds. `keyOf` reads a member
// name as a key, none for a name that is no key.
template <typename K, typename T, typename KeyOf>
void DecodeJsonMap(const Json& v, std::map<K, T>& out, KeyOf keyOf) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  ThrowIfNotObject(v, "map");
  FirstJsonError first;
  for (const auto& [name, value] : v.items()) {
    std::optional<K> key = keyOf(name);
    if (!key) {
      first.Note(JsonTypeError("key " + name, "integer key"));
      continue;
    }
    first.Try(name, [&] { DecodeJson(value, out[*key]); });
  }
  first.ThrowIfAny();
}

template <typename T>
void DecodeJson(const Json& v, std::map<std::string, T>& out) {
  DecodeJsonMap(v, out, [](const std::string& name) { return std::optional<std::string>(name); });
}

// Maps keyed by integers, written with the keys in decimal text.
template <typename T>
void DecodeJson(const Json& v, std::map<int64_t, T>& out) {
  DecodeJsonMap(v, out, ParseDecimalKey);
}

// One member of a record: its JSON name and how to decode a value into the field.
struct JsonMember {
  std::string_view name;
  std::function<void(const Json&)> decode;
};

// The member `name` decoded into `field`, which must outlive the decoding.
template <typename T>
JsonMember Member(std::string_view name, T& field) {
  return {name, [&field](const Json& x) { DecodeJson(x, field); }};
}

// Decodes an object into a record's members. A key matches the member of the same name, or else
// one whose name differs only in ASCII letter case; keys that match no member are ignored; when a
// key comes twice the last one wins. A member whose value has the wrong type is skipped, the other
// members are still decoded, and the first such failure is thrown at the end. Null leaves the
// record as it is; any other non-object fails.
void DecodeJsonObject(const Json& v, std::initializer_list<JsonMember> members);

// Writing: times as RFC 3339 text with nanoseconds, absent references and lists as null, maps
// with integer keys in decimal text, records through their to_json.
Json EncodeJson(const common::timeutil::Time& t);
template <typename T>
Json EncodeJson(const T& value);
template <typename T>
Json EncodeJson(const std::optional<T>& value);
template <typename T>
Json EncodeJson(const std::vector<T>& list);
template <typename T>
Json EncodeJson(const std::map<std::string, T>& map);
template <typename T>
Json EncodeJson(const std::map<int64_t, T>& map);

template <typename T>
Json EncodeJson(const T& value) {
  return Json(value);
}
template <typename T>
Json EncodeJson(const std::optional<T>& value) {
  return value ? EncodeJson(*value) : Json(nullptr);
}
template <typename T>
Json EncodeJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(EncodeJson(e));
  return out;
}
template <typename T>
Json EncodeJson(const std::map<std::string, T>& map) {
  Json out = Json::object();
  for (const auto& [k, e] : map) out[k] = EncodeJson(e);
  return out;
}
template <typename T>
Json EncodeJson(const std::map<int64_t, T>& map) {
  Json out = Json::object();
  for (const auto& [k, e] : map) out[std::to_string(k)] = EncodeJson(e);
  return out;
}

// Parses `text` and decodes it into `out`. Bad JSON text changes nothing; a member of the wrong
// type leaves the other members decoded. Either way the error is returned (not traced).
Status DecodeJsonText(std::string_view text, const std::function<void(const Json&)>& decode);
template <typename T>
Status DecodeJsonText(std::string_view text, T& out) {
  return DecodeJsonText(text, [&out](const Json& j) { DecodeJson(j, out); });
}

// A new value of type T from JSON text (see DecodeJsonText).
template <typename T>
Result<T> ParseJson(std::string_view text) {
  T out{};
  if (auto st = DecodeJsonText(text, out); !st) return Fail(st.error());
  return out;
}

// Compact JSON text; bytes of strings that are not valid UTF-8 are written as U+FFFD.
std::string DumpJson(const Json& j);
template <typename T>
std::string ToJsonText(const T& value) {
  return DumpJson(EncodeJson(value));
}

}  // namespace vesk::common::records
