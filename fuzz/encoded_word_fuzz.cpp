// RFC 2047 decoding of header text: whole texts and single words, decoded text within three
// bytes of UTF-8 per input byte.

#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/rawmessage/encoded_word.hpp"

namespace rm = vesk::common::rawmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = rm::DecodeHeader(in);
  FUZZ_CHECK(text.Text.size() <= 3 * size);
  if (text.Err) FUZZ_CHECK(text.Text == in);
  auto word = rm::DecodeWord(in);
  if (word) FUZZ_CHECK(word->size() <= 3 * size);
  return 0;
}
