// The Base64 reader: any text decoded whole, in pieces and strictly, never giving more than three
// bytes for four characters; and any bytes encoded (in pieces) and decoded back unchanged.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/rawmessage/base64.hpp"

namespace rm = vesk::common::rawmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = rm::Base64Decode(in);
  if (whole) FUZZ_CHECK(whole->size() <= size / 4 * 3 + 3);

  // The incremental decoder fed in pieces agrees with the whole decode.
  rm::Base64Decoder dec;
  std::string pieces;
  bool ok = true;
  size_t step = size == 0 ? 1 : data[0] % 7 + 1;
  for (size_t at = 0; at < size && ok; at += step) ok = static_cast<bool>(dec.Update(in.substr(at, step), pieces));
  if (ok) ok = static_cast<bool>(dec.Final());
  FUZZ_CHECK(ok == static_cast<bool>(whole));
  if (ok) FUZZ_CHECK(pieces == *whole);

  auto strict = rm::Base64DecodeStrict(in);
  if (strict) FUZZ_CHECK(strict->size() <= size / 4 * 3);

  // Round trip of the input as bytes.
  rm::Base64Encoder enc;
  std::string encoded;
  enc.Update(in.substr(0, size / 2), encoded);
  enc.Update(in.substr(size / 2), encoded);
  enc.Final(encoded);
  auto back = rm::Base64Decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == in);
  return 0;
}
