// The quoted-printable reader: any text decoded, never longer than itself; and any bytes encoded
// and decoded back, line breaks made CRLF.

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace rm = vesk::common::rawmessage;

namespace {

vesk::Result<std::string> Decode(const std::string& text) {
  auto r = rm::transferEncodingReader("quoted-printable", rm::StringReader(text));
  if (!r) return std::unexpected(r.error());
  return rm::ReadAll(**r);
}

// The text the writer means: every CR, LF or CRLF a CRLF (it writes text mode).
std::string Crlf(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      out += "\r\n";
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  auto decoded = Decode(in);
  if (decoded) FUZZ_CHECK(decoded->size() <= size);

  std::string encoded;
  rm::StringOutput out(encoded);
  auto w = rm::transferEncodingWriter("quoted-printable", out);
  FUZZ_CHECK(w.has_value());
  if ((*w)->Write(in) && (*w)->Finish()) {
    auto back = Decode(encoded);
    FUZZ_CHECK(back.has_value());
    if (*back != Crlf(in)) {
      std::fprintf(stderr, "encoded: %s\ndecoded: %s\n", encoded.c_str(), back->c_str());
      vesk::fuzz::Fail("quoted-printable: decoding the encoding does not give the text back");
    }
  }
  return 0;
}
