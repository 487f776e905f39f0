/*
 * Maps a settings record onto a pool configuration, and tries a configuration out on a short-lived
 * pool whose single transaction is the first step that needs the server.
 */
#include "internal/common/pgdb/pool_params.hpp"

#include <algorithm>
#include <limits>

#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

namespace {

// A 64-bit setting as an int; a value beyond int stays out of range instead of wrapping into a
// plausible port or size.
int toInt(int64_t v) {
  // For example, port 4294972728 becomes 2147483647, where a wrapping cast would give 5432.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

PoolConfig MakePoolConfig(const PoolParams& p) {
  PoolConfig cfg;
  cfg.conn.host = p.host;
  cfg.conn.port = toInt(p.port);
  cfg.conn.database = p.database;
  cfg.conn.user = p.user;
  cfg.conn.password = p.password;
  cfg.conn.sslMode = "prefer";
  cfg.conn.connectTimeout = kConnectTimeout;
  cfg.maxConns = toInt(p.maxConns);
  // Integer division rounds down: 25 gives 2, while 5 gives 0 and is raised to 1.
  cfg.minConns = std::max(cfg.maxConns / 10, 1);
  cfg.maxConnIdleTime = std::chrono::seconds(10);
  cfg.healthCheckPeriod = std::chrono::seconds(5);
  cfg.afterConnect = p.afterConnect;
  return cfg;
}

Status CheckScratchTable(const Context& ctx, PoolConfig cfg) {
  // Replaces the caller's minimum, so the background task has no connections to open beside the
  // transaction's own.
  cfg.minConns = 0;
  auto pool = Pool::New(std::move(cfg));
  if (!pool) return Fail(trace::Trace(pool.error()));
  const Status st = InTx(ctx, *pool, [&ctx](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "create table foo_bar(id bigint not null);"); !r) return Fail(trace::Trace(r.error()));
    if (auto r = tx.Exec(ctx, "drop table foo_bar;"); !r) return Fail(trace::Trace(r.error()));
    return {};
  });
  // The status is looked at only after this call, so a failed transaction closes the pool too.
  pool->Close();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::common::pgdb
