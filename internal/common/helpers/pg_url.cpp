/*
 * Assembles a PostgreSQL connection URL from separately encoded parts. PgPoolURL passes user,
 * password and database name through PgPasswordEncode, while HostPart decides between brackets and
 * encoding for the host.
 */
#include "internal/common/helpers/pg_url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vesk::common::helpers {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string HostPart(std::string_view host) {
  const bool ipv6 = host.find(':') != std::string_view::npos &&
                    std::all_of(host.begin(), host.end(), [](char c) {
                      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                    });
  if (ipv6) return fmt::format("[{}]", host);
  return PgPasswordEncode(host);
}

}  // namespace

std::string PgPasswordEncode(std::string_view password) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(password.size());
  for (const char ch : password) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: "@" is 0x40 and becomes "%40", so it can't end the user part early.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string PgPoolURL(std::string_view host, int port, std::string_view dbname,
                      std::string_view user, std::string_view password, int maxConns,
                      int minConns) {
  return fmt::format(
      "postgres://{}:{}@{}:{}/{}?sslmode=allow&pool_max_conns={}&pool_min_conns={}"
      "&pool_max_conn_idle_time=10s&pool_health_check_period=5s",
      PgPasswordEncode(user), PgPasswordEncode(password), HostPart(host), port,
      PgPasswordEncode(dbname), maxConns, minConns);
}

}  // namespace vesk::common::helpers
