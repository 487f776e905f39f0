// The address-list parser and its normalisation: no address longer than the list, and a
// normalised list within a bound of the text (each entry gains at most quotes and brackets).

#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/rawmessage/address.hpp"

namespace rm = vesk::common::rawmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = rm::ParseAddressList(in);
  if (list) {
    FUZZ_CHECK(list->size() <= size);
    for (const auto& a : *list) {
      // Decoded encoded words may grow (one Latin-1 byte is two UTF-8 bytes), never past 3x.
      FUZZ_CHECK(a.Address.size() <= size);
      FUZZ_CHECK(a.Name.size() <= 3 * size);
    }
  }
  FUZZ_CHECK(rm::NormalizeAddressList(in).size() <= 8 * size + 8);
  return 0;
}
