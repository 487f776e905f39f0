// The reader of DAV request bodies (RawXMLValue): any text parsed; a value read is written back
// without error, and reading what was written gives the same text again.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/engines/web/dav/webdav/internal/internal.hpp"

namespace dav = vesk::engines::web::dav::webdav::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dav::RawXMLValue v;
  if (!v.UnmarshalXML(in)) return 0;
  const auto written = v.MarshalXML();
  FUZZ_CHECK(written.has_value());
  dav::RawXMLValue again;
  FUZZ_CHECK(again.UnmarshalXML(*written).has_value());
  const auto rewritten = again.MarshalXML();
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
