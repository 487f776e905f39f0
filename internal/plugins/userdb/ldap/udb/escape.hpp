// Escaping of filter assertion values by RFC 4515.
#pragma once

#include <string>
#include <string_view>

namespace vesk::plugins::userdb::ldap::udb {

// `value` made safe to stand as an assertion value in a filter: NUL, "(", ")", "*", "\" and
// every byte of 0x80 or above become "\" and two lower-case hexadecimal digits; other bytes
// stay. Every value from a caller or from an entry passes through here before it enters a
// filter, so it can only ever match, never change the filter's shape.
std::string EscapeFilter(std::string_view value);

}  // namespace vesk::plugins::userdb::ldap::udb
