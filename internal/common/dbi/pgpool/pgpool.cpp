/*
 * Builds the errors for results whose columns do not fit what they are read into, keeping the
 * message formatting out of the templates.
 */
#include "internal/common/dbi/pgpool/pgpool.hpp"

#include "internal/common/format/format.hpp"

namespace vesk::common::dbi::pgpool::detail {

Error noFieldError(std::string_view column) {
  return trace::Errorf("no field of the record for the column {}", format::Quote(column));
}

Error columnCountError(int columns) { return trace::Errorf("expected 1 column in the result, got {}", columns); }

}  // namespace vesk::common::dbi::pgpool::detail
