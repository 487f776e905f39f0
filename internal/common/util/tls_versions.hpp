// TLS protocol version numbers by the names the settings use.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vesk::common::util {

// "1.0", "1.2" and "1.3" (there is no "1.1"); any other name has no entry, which its users take as
// no minimum version. Filled before main and only read afterwards.
extern const std::map<std::string, uint16_t, std::less<>> TLSVerMap;

}  // namespace vesk::common::util
