// The filter-value escaper against libldap's own, byte by byte.

#include "internal/plugins/userdb/ldap/udb/escape.hpp"

#include <ldap.h>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace vesk::plugins::userdb::ldap::udb {
namespace {

std::string libldapEscaped(std::string value) {
  berval in{value.size(), value.data()};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0) return "<failed>";
  std::string s(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  // Only the hex digits of escapes are lower-cased, never the value's own letters.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    for (size_t j = i + 1; j <= i + 2; ++j) s[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
    i += 2;
  }
  return s;
}

// libldap also escapes the control characters 0x01-0x1f and 0x7f, which RFC 4515 lets stand
// as they are; every other byte must come out the same (libldap's hex lower-cased).
TEST(EscapeFilterTest, MatchesLibldapForEveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    const std::string value(1, static_cast<char>(b));
    const std::string ours = EscapeFilter("a" + value + "z");
    if ((b >= 0x01 && b <= 0x1f) || b == 0x7f) {
      EXPECT_EQ(ours, "a" + value + "z") << "byte " << b;
      EXPECT_NE(libldapEscaped(value), value) << "byte " << b;
      continue;
    }
    EXPECT_EQ(ours, "a" + libldapEscaped(value) + "z") << "byte " << b;
  }
}

TEST(EscapeFilterTest, EscapesFilterSyntaxAndNonAscii) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"star*user@vesk.test", "star\\2auser@vesk.test"},
      {"pa(r)en@vesk.test", "pa\\28r\\29en@vesk.test"},
      {"back\\slash", "back\\5cslash"},
      {"j\xc3\xbcrgen@vesk.test", "j\\c3\\bcrgen@vesk.test"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"*", "\\2a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
