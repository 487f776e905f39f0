// Address splitting for the plug-in lookups, the same as package tools gives it.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/util/tools/tools.hpp"

namespace vesk::common::util {

using tools::EmailParts;

inline EmailParts SplitEmail(std::string_view address) { return tools::SplitEmail(address); }
inline std::string GetDomain(std::string_view address) { return tools::GetDomain(address); }

}  // namespace vesk::common::util
