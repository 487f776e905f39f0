// Texts that go into a PostgreSQL connection URL. Every user-supplied part is percent-encoded,
// so that no user name, password or database name can add parameters or change the server.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common::helpers {

// Every byte except the RFC 3986 unreserved characters (ASCII letters, digits, "-", "_", ".",
// "~") as "%" and two upper-case hexadecimal digits; a blank becomes "%20".
std::string PgPasswordEncode(std::string_view password);

// "postgres://%s:%s@%s:%d/%s?sslmode=allow&pool_max_conns=%d&pool_min_conns=%d&
// pool_max_conn_idle_time=10s&pool_health_check_period=5s" with the user, password and database
// name encoded as PgPasswordEncode does. The host is written as given when it is a host name or
// an IPv4 address, in brackets when it is an IPv6 address, and encoded otherwise.
std::string PgPoolURL(std::string_view host, int port, std::string_view dbname,
                      std::string_view user, std::string_view password, int maxConns,
                      int minConns);

}  // namespace vesk::common::helpers
