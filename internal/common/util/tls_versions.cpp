// The TLS version table.

#include "internal/common/util/tls_versions.hpp"

namespace vesk::common::util {

const std::map<std::string, uint16_t, std::less<>> TLSVerMap = {
    {"1.0", 0x0301},
    {"1.2", 0x0303},
    {"1.3", 0x0304},
};

}  // namespace vesk::common::util
