/*
 * Supplies two stateless string callbacks in the (index, element) shape the list templates call;
 * both ignore the index.
 */
#include "internal/common/helpers/slices/slices.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::helpers::slices {

std::string LowerMapFunc(size_t, const std::string& s) { return unicode::ToLower(s); }

bool NotEmptyStringFilterFunc(size_t, const std::string& s) { return !s.empty(); }

}  // namespace vesk::common::helpers::slices
