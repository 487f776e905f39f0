// RFC 4515 escaping of filter values.

#include "internal/plugins/userdb/ldap/udb/escape.hpp"

namespace vesk::plugins::userdb::ldap::udb {

// Walks the value once, writing a backslash and the byte's high and low hex digits where escaping
// is needed: "*" (0x2a) becomes "\2a".
std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // As a signed char, bytes from 0x80 up would be negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace vesk::plugins::userdb::ldap::udb
