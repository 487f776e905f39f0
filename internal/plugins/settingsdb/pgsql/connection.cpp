// Opening the store (parameter checks, pool, schema), Check, Close, and the check-and-reconnect
// that uncached operations run first.
#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/common/helpers/pg_url.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

PoolSettings MakePoolSettings(const ConnParams& p) {
  const int maxConns = static_cast<int>(p.MaxConn);
  const int minConns = std::max(maxConns / 10, 1);
  PoolSettings s;
  s.url = common::helpers::PgPoolURL(p.Host, static_cast<int>(p.Port), p.Db, p.User, p.Pass, maxConns,
                                     minConns);
  s.pool.conn.host = p.Host;
  s.pool.conn.port = static_cast<int>(p.Port);
  s.pool.conn.database = p.Db;
  s.pool.conn.user = p.User;
  s.pool.conn.password = p.Pass;
  // "allow" tries without TLS first; "prefer" still works with servers without TLS.
  s.pool.conn.sslMode = "prefer";
  s.pool.maxConns = maxConns;
  s.pool.minConns = minConns;
  s.pool.maxConnIdleTime = std::chrono::seconds(10);
  s.pool.healthCheckPeriod = std::chrono::seconds(5);
  return s;
}

Status pgsqlSettingsDb::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  ConnParams cfg;
  // What the checks accepted stays visible through GetSettings, also when a later check fails.
  struct KeepParams {
    pgsqlSettingsDb& db;
    const ConnParams& cfg;
    ~KeepParams() {
      std::lock_guard lock(db.paramsMu_);
      db.cfg_ = cfg;
    }
  } keep{*this, cfg};
  cfg.Host = param(params, "Host");
  if (cfg.Host.empty()) return Fail(trace::Error("empty pgsql host"));
  const auto port = parseInt(param(params, "Port"));
  if (!port || *port < 1 || *port > 65535) return Fail(trace::Error("invalid pgsql port"));
  cfg.Port = *port;
  cfg.Db = param(params, "Db");
  if (cfg.Db.empty()) return Fail(trace::Error("empty pgsql db name"));
  cfg.User = param(params, "User");
  if (cfg.User.empty()) return Fail(trace::Error("empty pgsql user name"));
  cfg.Pass = param(params, "Pass");
  if (cfg.Pass.empty()) return Fail(trace::Error("empty pgsql password"));
  const auto maxConn = parseInt(param(params, "MaxConn"));
  if (!maxConn || *maxConn < 1 || *maxConn > std::numeric_limits<int>::max()) {
    return Fail(trace::Error("invalid pgsql max conn number"));
  }
  cfg.MaxConn = *maxConn;

  PoolSettings settings = MakePoolSettings(cfg);
  auto created = pgdb::Pool::New(settings.pool);
  std::shared_ptr<pgdb::Pool> pool;
  if (created) pool = std::make_shared<pgdb::Pool>(std::move(*created));
  std::shared_ptr<pgdb::Pool> previous;
  {
    std::lock_guard lock(paramsMu_);
    connString_ = std::move(settings.url);
  }
  {
    std::lock_guard lock(reconnectMutex_);
    poolCfg_ = std::move(settings.pool);
    badConnection_ = false;
    previous = swapPool(pool);
  }
  if (previous) previous->Close();
  if (!pool) return Fail(trace::Trace(created.error()));
  if (auto st = migrate::Migrate(ctx, *pool); !st) return Fail(trace::Trace(st.error()));
  startBackground(ctx);
  return {};
}

Status pgsqlSettingsDb::Check(const Context& ctx, std::string_view, std::string_view host,
                              std::string_view db, std::string_view user, std::string_view password,
                              int port) {
  PoolSettings settings = MakePoolSettings(ConnParams{.Host = std::string(host),
                                                      .Port = port,
                                                      .Db = std::string(db),
                                                      .User = std::string(user),
                                                      .Pass = std::string(password),
                                                      .MaxConn = 1});
  settings.pool.minConns = 0;
  auto pool = pgdb::Pool::New(settings.pool);
  if (!pool) return Fail(trace::Trace(pool.error()));
  const Status st = pgdb::InTx(ctx, *pool, [&](pgdb::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "create table foo_bar(id bigint not null);"); !r) return Fail(trace::Trace(r.error()));
    if (auto r = tx.Exec(ctx, "drop table foo_bar;"); !r) return Fail(trace::Trace(r.error()));
    return {};
  });
  pool->Close();
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlSettingsDb::Close(const Context&) {
  stopBackground();
  std::shared_ptr<pgdb::Pool> pool;
  {
    std::lock_guard lock(reconnectMutex_);
    pool = swapPool(nullptr);
  }
  if (pool) pool->Close();
  return {};
}

std::shared_ptr<pgdb::Pool> pgsqlSettingsDb::currentPool() const {
  std::lock_guard lock(poolMu_);
  return pool_;
}

std::shared_ptr<pgdb::Pool> pgsqlSettingsDb::swapPool(std::shared_ptr<pgdb::Pool> pool) {
  std::lock_guard lock(poolMu_);
  std::swap(pool_, pool);
  return pool;
}

Status pgsqlSettingsDb::ping(const Context& ctx) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  const Status first = pool->Ping(ctx);
  if (first) return {};
  // The caller gave up, or the network timed out: a new pool would fare no better.
  if (Is(first.error(), ErrCanceled) || Is(first.error(), ErrDeadlineExceeded)) {
    return Fail(trace::Trace(first.error()));
  }
  std::lock_guard lock(reconnectMutex_);
  if (badConnection_ && clock_->Now() - badConnectionLastTime_ < reconnectSeconds) {
    return Fail(trace::Error("previous reconnect attempt failed. waiting reconnect timeout"));
  }
  const Status st = reconnect(ctx);
  badConnection_ = !st;
  if (!st) {
    badConnectionLastTime_ = clock_->Now();
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Runs with reconnectMutex_ held.
Status pgsqlSettingsDb::reconnect(const Context& ctx) {
  const auto current = currentPool();
  if (!current) return Fail(trace::Trace(ErrNotOpen));  // closed meanwhile
  // Another caller may have reconnected while this one waited for the lock.
  if (current->Ping(ctx)) return {};
  current->Close();
  auto created = pgdb::Pool::New(poolCfg_);
  std::shared_ptr<pgdb::Pool> pool;
  if (created) pool = std::make_shared<pgdb::Pool>(std::move(*created));
  swapPool(pool);
  if (!pool) return Fail(trace::Trace(created.error()));
  if (auto st = pool->Ping(ctx); !st) return Fail(trace::Trace(st.error()));
  if (auto st = migrate::Migrate(ctx, *pool); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::pgsql
