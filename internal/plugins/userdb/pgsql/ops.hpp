// What the plug-in's operation files share: the normalised form of an address argument, and a
// callee's answer passed on with the caller's trace line on failure.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::userdb::pgsql::ops {

// Trimmed of white space at both ends and lower-cased.
inline std::string normalised(std::string_view address) {
  return common::helpers::unicode::ToLower(common::helpers::unicode::TrimSpace(address));
}

// `r` unchanged, or its failure with the caller's trace line.
template <typename T>
std::expected<T, Error> traced(std::expected<T, Error> r,
                               std::source_location loc = std::source_location::current()) {
  if (!r) return Fail(common::trace::Trace(r.error(), loc));
  return r;
}

}  // namespace vesk::plugins::userdb::pgsql::ops
