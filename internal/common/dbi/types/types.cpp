/*
 * Both overloads map an absent list to a default-constructed parameter and pass a present list,
 * even an empty one, to the matching pgdb::Param encoder.
 */
#include "internal/common/dbi/types/types.hpp"

namespace vesk::common::dbi::types {

pgdb::Param Bind(const TextArray& list) {
  if (!list.List) return pgdb::Param();
  return pgdb::Param::TextArray(*list.List);
}

pgdb::Param Bind(const UUIDArray& list) {
  if (!list.List) return pgdb::Param();
  return pgdb::Param::UUIDArray(*list.List);
}

}  // namespace vesk::common::dbi::types
