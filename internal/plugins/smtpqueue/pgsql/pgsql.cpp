#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "internal/common/helpers/pg_url.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.hpp"
#include "internal/plugins/smtpqueue/pgsql/tools/settings.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace trace = common::trace;
namespace pgdb = common::pgdb;
using common::timeutil::Time;

const std::string sdbPluginRoot = fmt::format("plugins|{}|{}", PType, Name);

namespace {

// A 64-bit setting as the int the pool takes; a value beyond int stays out of range instead of
// wrapping into a plausible port or size.
int ToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The largest pool size: the setting, but never below 3.
int PoolMaxConns(int64_t maxConn) { return ToInt(std::max<int64_t>(maxConn, 3)); }

// The pool the queue connects with, from the values that its connection URL is built from.
pgdb::PoolConfig QueuePoolConfig(const ConnParams& p, int maxConns, int minConns) {
  pgdb::PoolConfig cfg;
  cfg.conn.host = p.Host;
  cfg.conn.port = ToInt(p.Port);
  cfg.conn.user = p.User;
  cfg.conn.password = p.Pass;
  cfg.conn.database = p.Db;
  cfg.conn.sslMode = "allow";
  cfg.maxConns = maxConns;
  cfg.minConns = minConns;
  cfg.maxConnIdleTime = std::chrono::seconds(10);
  cfg.healthCheckPeriod = std::chrono::seconds(5);
  return cfg;
}

Result<std::shared_ptr<pgdb::Pool>> NewPool(const pgdb::PoolConfig& cfg) {
  auto pool = pgdb::Pool::New(cfg);
  if (!pool) return Fail(trace::Trace(pool.error()));
  return std::make_shared<pgdb::Pool>(std::move(*pool));
}

}  // namespace

pgsqlQ::~pgsqlQ() = default;

// --- Identity and settings ---------------------------------------------------------------------

Status pgsqlQ::DelSettings(const Context&, std::string_view) { return {}; }

Result<std::string> pgsqlQ::GetDesc(const Context&) { return std::string(Desc); }

Result<base::SettingsRecord> pgsqlQ::GetEmptySettings(const Context&) {
  return base::SettingsRecord(ConnParams{
      .Host = "localhost",
      .Port = 5432,
      .Db = "vesk_smtp_queue",
      .User = "postgres",
      .Pass = "",
      .MaxConn = 5,
      .MaxQueueItems = 20,
  });
}

Result<std::string> pgsqlQ::GetName(const Context&) { return std::string(Name); }

Result<int> pgsqlQ::GetPType(const Context&) { return PType; }

Result<base::SettingsRecord> pgsqlQ::GetSettings(const Context& ctx, std::string_view) {
  auto p = tools::ReadConnParams(ctx, sdbPluginRoot);
  if (!p) return Fail(trace::Trace(p.error()));
  return base::SettingsRecord(std::move(*p));
}

bool pgsqlQ::Init(const Context&) {
  {
    std::lock_guard lock(reconnectMutex);
    reconnectAfter = std::chrono::seconds(5);
  }
  std::lock_guard lock(mu_);
  nodeId = config::Cfg.NodeID;
  return true;
}

Status pgsqlQ::SetSettings(const Context& ctx, std::string_view,
                           const base::SettingsRecord& settings) {
  const auto* given = std::any_cast<ConnParams>(&settings);
  if (!given) return Fail(trace::Error("settings record is not a ConnParams"));
  ConnParams p = *given;
  p.MaxConn = std::max<int64_t>(p.MaxConn, 3);
  if (auto st = tools::WriteConnParams(ctx, sdbPluginRoot, p); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// --- Database ----------------------------------------------------------------------------------

Status pgsqlQ::Check(const Context& ctx, std::string_view, std::string_view host,
                     std::string_view db, std::string_view user, std::string_view password,
                     int64_t maxConn, int64_t port) {
  const ConnParams p{.Host = std::string(host),
                     .Port = port,
                     .Db = std::string(db),
                     .User = std::string(user),
                     .Pass = std::string(password)};
  auto pool = NewPool(QueuePoolConfig(p, PoolMaxConns(maxConn), 0));
  if (!pool) return Fail(trace::Trace(pool.error()));
  // Both statements in one transaction, so that a successful test leaves nothing behind.
  auto st = pgdb::InTx(ctx, **pool, [&ctx](pgdb::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "create table foo_bar(id bigint not null);"); !r) {
      return Fail(trace::Trace(r.error()));
    }
    if (auto r = tx.Exec(ctx, "drop table foo_bar;"); !r) return Fail(trace::Trace(r.error()));
    return {};
  });
  (*pool)->Close();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlQ::Close(const Context&) {
  if (auto p = currentPool()) p->Close();
  return {};
}

Result<std::string> pgsqlQ::GetHost(const Context& ctx) {
  auto p = tools::ReadConnParams(ctx, sdbPluginRoot);
  if (!p) return Fail(trace::Trace(p.error()));
  return std::move(p->Host);
}

Status pgsqlQ::Open(const Context& ctx) {
  auto p = tools::ReadOpenParams(ctx, sdbPluginRoot);
  if (!p) return Fail(trace::Trace(p.error()));
  const int maxConns = PoolMaxConns(p->MaxConn);
  const int minConns = std::max(maxConns / 10, 1);
  const pgdb::PoolConfig cfg = QueuePoolConfig(*p, maxConns, minConns);
  {
    std::lock_guard lock(mu_);
    connString = common::helpers::PgPoolURL(p->Host, cfg.conn.port, p->Db, p->User, p->Pass,
                                            maxConns, minConns);
    poolConfig = cfg;
  }
  auto pool = NewPool(cfg);
  setPool(pool ? *pool : nullptr);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = migrate::Migrate(ctx, **pool); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlQ::Do(const Context&, std::string_view, const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

// --- Ping and reconnect ------------------------------------------------------------------------

std::shared_ptr<pgdb::Pool> pgsqlQ::currentPool() const {
  std::lock_guard lock(mu_);
  return pool;
}

void pgsqlQ::setPool(std::shared_ptr<pgdb::Pool> p) {
  std::shared_ptr<pgdb::Pool> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(pool, std::move(p));
  }
  // A replaced pool closes when its last user lets go of it, outside the lock.
}

Result<std::shared_ptr<pgdb::Pool>> pgsqlQ::newPool() const {
  std::optional<pgdb::PoolConfig> cfg;
  {
    std::lock_guard lock(mu_);
    cfg = poolConfig;
  }
  if (!cfg) return Fail(trace::Error("the smtp queue was not opened"));
  auto created = NewPool(*cfg);
  if (!created) return Fail(trace::Trace(created.error()));
  return created;
}

Result<std::shared_ptr<pgdb::Pool>> pgsqlQ::ping(const Context& ctx) {
  std::shared_ptr<pgdb::Pool> p;
  {
    std::lock_guard lock(reconnectMutex);
    p = currentPool();
    if (!p) {
      auto created = newPool();
      if (!created) return Fail(trace::Trace(created.error()));
      p = *created;
      setPool(p);
    }
  }
  auto st = p->Ping(ctx);
  if (st) return p;
  // The caller gave up: nothing says the server is gone.
  if (Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded)) {
    return Fail(trace::Trace(st.error()));
  }

  std::lock_guard lock(reconnectMutex);
  const Time now = Time::Now();
  if (badConnection && now.UnixNano() - badConnectionLastTime.UnixNano() <
                           std::chrono::nanoseconds(reconnectAfter).count()) {
    return Fail(trace::Error(kReconnectWaitText));
  }
  auto fresh = reconnect(ctx);
  if (!fresh) {
    badConnection = true;
    badConnectionLastTime = Time::Now();
    return Fail(trace::Trace(fresh.error()));
  }
  badConnection = false;
  return fresh;
}

Result<std::shared_ptr<pgdb::Pool>> pgsqlQ::reconnect(const Context& ctx) {
  if (auto old = currentPool()) {
    // Another caller may have reconnected while this one waited for the lock.
    if (old->Ping(ctx)) return old;
    old->Close();
  }
  auto created = newPool();
  if (!created) return Fail(trace::Trace(created.error()));
  setPool(*created);
  if (auto st = (*created)->Ping(ctx); !st) return Fail(trace::Trace(st.error()));
  if (auto st = migrate::Migrate(ctx, **created); !st) return Fail(trace::Trace(st.error()));
  return *created;
}

}  // namespace vesk::plugins::smtpqueue::pgsql
