// Mail address splitting and the random letters of access keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::common::util::tools {

struct EmailParts {
  std::string address;  // trimmed of white space and lower-cased
  std::string local;    // before the first "@"
  std::string domain;   // after the first "@", up to a second "@"; "" without "@"
};

EmailParts SplitEmail(std::string_view address);

inline std::string GetDomain(std::string_view address) { return SplitEmail(address).domain; }

// `n` letters drawn uniformly from A-Z and a-z by one process-wide generator (behind its own
// lock, seeded once from the system's random source). Not a secret.
std::string GenRandomString(size_t n);

}  // namespace vesk::common::util::tools
