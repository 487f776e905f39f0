// A list of UUID texts passed to PostgreSQL as one uuid[] value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/records/json.hpp"

namespace vesk::common::dbi::types {

struct UUIDArray {
  records::NullableList<std::string> List;

  // The value of a uuid[] query parameter in PostgreSQL's text form: none (the database null) for
  // an absent list, "{}" for an empty one, else "{a,b}" with every element in the canonical
  // lower-case 36-character form. An element that is not a UUID (36 characters with separators
  // at the 9th, 14th, 19th and 24th places, or 32 hexadecimal digits) fails with
  // "cannot parse UUID %s".
  Result<std::optional<std::string>> Value() const;

  // Reads a uuid[] column as the database gives it (none for null, else its text form) into the
  // list, each element in canonical form; a value that does not decode is an error and leaves
  // the list as it was.
  Status Scan(const std::optional<std::string_view>& value);

  friend bool operator==(const UUIDArray&, const UUIDArray&) = default;
};

// The canonical lower-case 36-character form of a UUID text, or the error above.
Result<std::string> CanonicalUUID(std::string_view text);

}  // namespace vesk::common::dbi::types
