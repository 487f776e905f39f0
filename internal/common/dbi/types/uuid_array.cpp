// UUID arrays in PostgreSQL's text form.

#include "internal/common/dbi/types/uuid_array.hpp"

#include <fmt/format.h>

namespace vesk::common::dbi::types {

namespace {

// Gives -1 for a character that is no hexadecimal digit, which CanonicalUUID must test before it
// indexes its digit table.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error BadUUID(std::string_view text) { return NewError(fmt::format("cannot parse UUID {}", text)); }

}  // namespace

Result<std::string> CanonicalUUID(std::string_view text) {
  std::string digits;
  // Length alone picks the form, so braces or a prefix around a UUID fail here.
  if (text.size() == 36) {
    // The separators are skipped whatever they are, as PostgreSQL clients do.
    for (size_t i = 0; i < text.size(); i++) {
      if (i == 8 || i == 13 || i == 18 || i == 23) continue;
      digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return Fail(BadUUID(text));
  }
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < digits.size(); i++) {
    int v = HexValue(digits[i]);
    if (v < 0) return Fail(BadUUID(text));
    // Here i counts digits, not output places: hyphens before digits 8, 12, 16 and 20 give groups
    // of 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

Result<std::optional<std::string>> UUIDArray::Value() const {
  if (!List) return std::optional<std::string>();
  std::string out = "{";
  for (size_t i = 0; i < List->size(); i++) {
    // A canonical element holds only hexadecimal digits and hyphens, so the array text needs no
    // quoting or escaping.
    auto u = CanonicalUUID((*List)[i]);
    if (!u) return Fail(u.error());
    if (i > 0) out += ',';
    out += *u;
  }
  out += '}';
  return std::optional<std::string>(std::move(out));
}

Status UUIDArray::Scan(const std::optional<std::string_view>& value) {
  if (!value) {
    List.reset();
    return {};
  }
  std::string_view text = *value;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Fail(NewError(fmt::format("cannot scan {} into a UUID array", text)));
  }
  // For "{}" this leaves an empty text, the loop is skipped and the list becomes present but
  // empty.
  text = text.substr(1, text.size() - 2);
  std::vector<std::string> items;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view element = text.substr(0, comma);
    if (element.size() >= 2 && element.front() == '"' && element.back() == '"') {
      element = element.substr(1, element.size() - 2);
    }
    // An unquoted NULL element is four characters long and so fails as a UUID.
    auto u = CanonicalUUID(element);
    if (!u) return Fail(u.error());
    items.push_back(std::move(*u));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // A trailing comma, as in "{a,}", would otherwise end the loop as if the list were complete.
    if (text.empty()) return Fail(BadUUID(""));
  }
  // Assigned only after every element has parsed, so a failure midway keeps the old list.
  List = std::move(items);
  return {};
}

}  // namespace vesk::common::dbi::types
