// The pool every PostgreSQL plug-in connects with, made from the fields of its settings record,
// and the connection test ("Check") that creates and drops a scratch table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/config.hpp"

namespace vesk::common::pgdb {

// A dial that has not completed after this long fails (with a wrapped deadline error).
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The connection fields of a plug-in's settings record.
struct PoolParams {
  std::string host{};
  int64_t port = 5432;
  std::string database{};
  std::string user{};
  std::string password{};
  int64_t maxConns = 1;
  // Run on every new connection before its first use, e.g. "set standard_conforming_strings=on;";
  // empty: nothing.
  std::string afterConnect{};
};

// The pool for `p`: each field one libpq keyword value, taken literally; at most maxConns
// connections and at least max(maxConns / 10, 1) kept open; idle ones above that closed after
// 10 seconds; a health check every 5 seconds; sslmode "prefer" (TLS first, plain when the server
// has none, which is what "allow" in a connection URL asks of this system); dials bounded by
// kConnectTimeout. A port or size beyond int is kept out of range so that Validate refuses it.
PoolConfig MakePoolConfig(const PoolParams& p);

// Tests connection values: on a pool of its own that keeps no connection open, creates the table
// "foo_bar" and drops it again in one transaction, so that a successful test leaves nothing
// behind. Returns the first failure of connecting, creating or dropping; the pool is closed on
// every way out.
Status CheckScratchTable(const Context& ctx, PoolConfig cfg);

}  // namespace vesk::common::pgdb
