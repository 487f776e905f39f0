// The pool's configuration and the connection URL it can be read from:
// "postgres://user:pass@host:port/db?sslmode=...&pool_max_conns=..&pool_min_conns=..
//  &pool_max_conn_idle_time=10s&pool_health_check_period=5s". The pool_* parameters are the
// pool's own and never reach libpq.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/conn.hpp"

namespace vesk::common::pgdb {

struct PoolConfig {
  ConnConfig conn;
  int maxConns = 4;
  int minConns = 0;  // kept open at all times
  std::chrono::milliseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::milliseconds healthCheckPeriod = std::chrono::minutes(1);
  // A script run on every new connection before it is handed out; a connection on which it fails
  // is closed and its dial fails with that error. Empty: nothing.
  std::string afterConnect;

  // ConnConfig::Validate, and 1 <= maxConns, 0 <= minConns <= maxConns, positive durations.
  Status Validate() const;
};

// Reads a "postgres://" or "postgresql://" URL. User, password, host, database and every query
// value are percent-decoded. Query parameters: sslmode, connect_timeout (seconds),
// application_name and the four pool_* ones; any other fails, so that no text in the URL can
// point the connection elsewhere. A missing port is 5432; the durations are Go-style ("10s",
// "1m30s", "250ms"). The URL is never part of an error text, since it may carry a password.
Result<PoolConfig> ParseURL(std::string_view url);

// The URL with its password replaced by "xxxxx", fit for messages and logs; a text that is no
// URL comes back as "<unparsable URL>" in case it carries a password somewhere.
std::string RedactURL(std::string_view url);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~"), as
// the user and password of a URL need.
std::string EscapeURLComponent(std::string_view s);

// A Go-style duration ("300ms", "1.5h", "2h45m"; units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vesk::common::pgdb
