/*
 * Turns names into double-quoted SQL identifiers: CheckedIdentifier only narrows the allowed
 * characters and leaves the length, emptiness and quoting to QuoteIdentifier.
 */
#include "internal/common/sqlident/sqlident.hpp"

#include <algorithm>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlident {

Result<std::string> QuoteIdentifier(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdentifierLength || name.find('\0') != name.npos) {
    return Fail(trace::Errorf("invalid identifier {}", format::Quote(name)));
  }
  std::string out = "\"";
  for (const char c : name) {
    // An inner quote is doubled so that it does not end the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> CheckedIdentifier(std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) return Fail(trace::Errorf("invalid identifier {}", format::Quote(name)));
  // all_of holds for an empty name, so it is this call that refuses one.
  return QuoteIdentifier(name);
}

}  // namespace vesk::common::sqlident
