// Maildir message file names: the mid and flag signs read from any name; a name made of a mid and
// signs gives them back.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace mbox = vesk::plugins::mailstorage::maildir::mbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const mbox::MidFlags mf = mbox::getMidFlagsFromFName(name);
  FUZZ_CHECK(name.starts_with(mf.Mid));
  FUZZ_CHECK(mf.Mid.find(':') == std::string::npos);
  FUZZ_CHECK(mf.Signs.size() <= size);
  FUZZ_CHECK(mf.Signs.find(',') == std::string::npos);
  FUZZ_CHECK(mbox::msgFileName(name).size() <= size);

  const std::string made = mf.Mid + ":2," + mf.Signs;
  const mbox::MidFlags back = mbox::getMidFlagsFromFName(made);
  FUZZ_CHECK(back.Mid == mf.Mid && back.Signs == mf.Signs);
  return 0;
}
