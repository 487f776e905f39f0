// LDAP filter values: the escaped form holds no byte that could change a filter's shape, every
// "\" starts two lower-case hexadecimal digits, and undoing the escapes gives the value back.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "internal/plugins/userdb/ldap/udb/escape.hpp"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = vesk::plugins::userdb::ldap::udb::EscapeFilter(in);
  FUZZ_CHECK(out.size() <= 3 * in.size());
  std::string back;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c != 0 && c != '(' && c != ')' && c != '*' && c < 0x80);
    if (c != '\\') {
      back += static_cast<char>(c);
      continue;
    }
    FUZZ_CHECK(i + 2 < out.size());
    const int hi = hexDigit(out[i + 1]);
    const int lo = hexDigit(out[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    back += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  FUZZ_CHECK(back == in);
  return 0;
}
