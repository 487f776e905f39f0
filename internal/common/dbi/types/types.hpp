// Lists bound to a statement as one PostgreSQL array parameter: UUIDArray (uuid[], see
// uuid_array.hpp) and TextArray (text[]). Both are encoded by pgdb::Param, so UUID
// elements are checked and array quoting is done in one place.
#pragma once

#include <string>

#include "internal/common/dbi/types/uuid_array.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/records/json.hpp"

namespace vesk::common::dbi::types {

struct TextArray {
  records::NullableList<std::string> List;

  friend bool operator==(const TextArray&, const TextArray&) = default;
};

// The parameter of a list: NULL for an absent list, "{}" for an empty one, else the array with
// every element as it is (empty texts, "NULL", quotes, backslashes, commas and braces included).
// A UUID element in neither the hyphenated nor the 32-digit form, or a text element holding a NUL
// byte, makes the statement fail before it is sent.
pgdb::Param Bind(const TextArray& list);
pgdb::Param Bind(const UUIDArray& list);

}  // namespace vesk::common::dbi::types
