// JSON decoding rules of the shared records and the text entry points.

#include "internal/common/records/json.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/common/numbers/numbers.hpp"

namespace vesk::common::records {

namespace {

// Numbers carry their value, so 1.5 gives "number 1.5"; other values give only their JSON type
// name, such as "string".
std::string KindOf(const Json& v) { return v.is_number() ? "number " + v.dump() : v.type_name(); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what went wrong.
std::string WithoutExceptionTag(std::string_view what) {
  // Only the bracketed tag goes; a text without it is kept whole behind the "json: " prefix.
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

JsonTypeError::JsonTypeError(std::string got, std::string want)
    : got_(std::move(got)), want_(std::move(want)) {
  Render();
}

// The path grows from the inside out as the error passes each level: "[2]", then "[0][2]", then
// "Conditions[0][2]", then "Condition.Conditions[0][2]". A dot is put in only before a member
// name, not before an index.
JsonTypeError JsonTypeError::Within(std::string_view step) const {
  JsonTypeError e = *this;
  if (e.path_.empty() || e.path_.starts_with("[")) {
    e.path_ = std::string(step) + e.path_;
  } else {
    e.path_ = std::string(step) + "." + e.path_;
  }
  e.Render();
  return e;
}

// what() hands out a pointer into text_, so the text is built ahead and must be rendered again
// whenever path_ changes.
void JsonTypeError::Render() {
  text_ = fmt::format("json: cannot unmarshal {} into {}", got_, want_);
  if (!path_.empty()) text_ += " at " + path_;
}

void DecodeJson(const Json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw JsonTypeError(KindOf(v), "text");
  out = v.get<std::string>();
}

void DecodeJson(const Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) throw JsonTypeError(KindOf(v), "boolean");
  out = v.get<bool>();
}

void DecodeJson(const Json& v, int64_t& out) {
  if (v.is_null()) return;
  // The parser stores non-negative integers as unsigned, so the range is checked before the cast;
  // 9223372036854775808 would otherwise turn negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw JsonTypeError(KindOf(v), "integer");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v.is_number_integer()) throw JsonTypeError(KindOf(v), "integer");
  out = v.get<int64_t>();
}

void DecodeJson(const Json& v, uint64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return;
  }
  // A signed zero or positive value comes from "-0" in the text or from a Json built in code out
  // of a signed integer.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return;
  }
  throw JsonTypeError(KindOf(v), "unsigned integer");
}

void DecodeJson(const Json& v, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) throw JsonTypeError(KindOf(v), "number");
  out = v.get<double>();
}

// Unlike the other scalars, null is stored here rather than skipped.
void DecodeJson(const Json& v, Json& out) { out = v; }

void DecodeJson(const Json& v, common::timeutil::Time& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw JsonTypeError(KindOf(v), "time");
  auto t = common::timeutil::Time::ParseRFC3339(v.get<std::string>());
  // Here the value has the right JSON type but not the right form, so the error quotes the text
  // itself; out is still untouched.
  if (!t) throw JsonTypeError("string " + v.dump(), "time");
  out = *t;
}

void ThrowIfNotArray(const Json& v, std::string_view want) {
  if (!v.is_array()) throw JsonTypeError(KindOf(v), std::string(want));
}

void ThrowIfNotObject(const Json& v, std::string_view want) {
  if (!v.is_object()) throw JsonTypeError(KindOf(v), std::string(want));
}

std::optional<int64_t> ParseDecimalKey(std::string_view key) {
  const auto k = numbers::ParseInteger<int64_t>(key, numbers::Sign::Minus);
  if (!k) return std::nullopt;
  return *k;
}

void DecodeJsonObject(const Json& v, std::initializer_list<JsonMember> members) {
  if (v.is_null()) return;
  ThrowIfNotObject(v, "object");
  FirstJsonError first;
  for (const auto& [key, value] : v.items()) {
    const JsonMember* match = nullptr;
    // The exact pass covers all members before letter case is ignored, so a member that differs
    // only in case can't take a key meant for another. Keys "Op" and "op" both reach member "Op",
    // in document order.
    for (const auto& m : members) {
      if (m.name == key) {
        match = &m;
        break;
      }
    }
    if (!match) {
      for (const auto& m : members) {
        if (EqualFoldASCII(m.name, key)) {
          match = &m;
          break;
        }
      }
    }
    if (!match) continue;
    // The error path uses the member's own name, not the key's spelling in the document. Try holds
    // back only JsonTypeError; other exceptions end the loop at once.
    first.Try(match->name, [&] { match->decode(value); });
  }
  first.ThrowIfAny();
}

Json EncodeJson(const common::timeutil::Time& t) { return t.FormatRFC3339Nano(); }

Status DecodeJsonText(std::string_view text, const std::function<void(const Json&)>& decode) {
  Json j;
  // Parsing has its own try block, so bad text returns before decode runs and the target stays
  // unchanged.
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(NewError(WithoutExceptionTag(e.what())));
  }
  try {
    decode(j);
  } catch (const JsonTypeError& e) {
    return Fail(NewError(e.what()));
  } catch (const Json::exception& e) {
    return Fail(NewError(WithoutExceptionTag(e.what())));
  }
  return {};
}

std::string DumpJson(const Json& j) {
  // An indent of -1 gives one line, and non-ASCII characters are written unescaped. The replace
  // handler matters because the default one throws on invalid UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vesk::common::records
