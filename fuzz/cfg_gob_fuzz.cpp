// The reader of cfg.gob: any bytes decoded; a record that decodes is written, read back and
// written again to the same bytes.

#include <string_view>

#include "config/sys_json.hpp"
#include "fuzz/driver/fuzz.hpp"

namespace config = vesk::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = config::DecodeSystemConfig(in);
  if (!cfg) {
    (void)config::JSONSyntaxError(in, size / 2);
    return 0;
  }
  auto once = config::EncodeSystemConfig(*cfg);
  if (!once) return 0;  // a year RFC 3339 cannot write
  auto again = config::DecodeSystemConfig(*once);
  FUZZ_CHECK(again.has_value());
  auto twice = config::EncodeSystemConfig(*again);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*twice == *once);
  return 0;
}
