// Opening the store (parameter checks, pool, schema), Check, Close, and the check-and-reconnect
// that uncached operations run first.
#include <limits>

#include "internal/common/numbers/numbers.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> parseInt(std::string_view text) {
  // "+5432" gives 5432, while "54x" and " 5432" give no value, so a caller never sees a partly
  // read number.
  const auto v = common::numbers::ParseInteger<int64_t>(text, common::numbers::Sign::PlusOrMinus);
  if (!v) return std::nullopt;
  return *v;
}

// An absent key reads as an empty string, so one check in Open covers both a missing and an empty
// parameter.
std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// Fields go over one by one and no connection URL is built, so a password with @ or % needs no
// escaping.
common::pgdb::PoolConfig MakePoolConfig(const ConnParams& p) {
  return pgdb::MakePoolConfig(
      {.host = p.Host, .port = p.Port, .database = p.Db, .user = p.User, .password = p.Pass, .maxConns = p.MaxConn});
}

Status pgsqlSettingsDb::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  ConnParams cfg;
  // What the checks accepted stays visible through GetSettings, also when a later check fails.
  struct KeepParams {
    pgsqlSettingsDb& db;
    const ConnParams& cfg;
    // Runs on every return of Open. cfg is filled field by field after each check, so with Port
    // "0" the host is kept and Port stays 0.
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
  // The upper bound keeps the count within an int: 2147483647 passes and 2147483648 is refused.
  if (!maxConn || *maxConn < 1 || *maxConn > std::numeric_limits<int>::max()) {
    return Fail(trace::Error("invalid pgsql max conn number"));
  }
  cfg.MaxConn = *maxConn;

  pgdb::PoolConfig pool = MakePoolConfig(cfg);
  {
    // The lock covers just this read and is dropped before connecting, so SetAnswerTimeout does
    // not wait for a slow server.
    std::lock_guard lock(paramsMu_);
    pool.conn.answerTimeout = answerTimeout_;
  }
  if (auto st = conn_.Open(ctx, std::move(pool)); !st) return Fail(trace::Trace(st.error()));
  // Started last, so background work begins only when there is a pool for it to use.
  startBackground(ctx);
  return {};
}

// Takes effect at the next Open, which copies the value into the pool configuration; a pool that
// is already open is not touched here.
void pgsqlSettingsDb::SetAnswerTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(paramsMu_);
  answerTimeout_ = timeout;
}

// Tests the given credentials with a configuration of its own and leaves the store's pool and kept
// parameters alone. The unnamed argument is ignored.
Status pgsqlSettingsDb::Check(const Context& ctx, std::string_view, std::string_view host,
                              std::string_view db, std::string_view user, std::string_view password,
                              int port) {
  const auto cfg = MakePoolConfig(ConnParams{.Host = std::string(host),
                                             .Port = port,
                                             .Db = std::string(db),
                                             .User = std::string(user),
                                             .Pass = std::string(password),
                                             .MaxConn = 1});
  if (auto st = pgdb::CheckScratchTable(ctx, cfg); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlSettingsDb::Close(const Context&) {
  // Background work stops before the pool goes, so it does not find its pool taken away by this
  // call.
  stopBackground();
  conn_.Reset();
  return {};
}

// Returns what is there without a ping or a reconnect; it is null while the store is not open,
// which callers report as ErrNotOpen.
std::shared_ptr<pgdb::Pool> pgsqlSettingsDb::currentPool() const { return conn_.Current(); }

Status pgsqlSettingsDb::ping(const Context& ctx) {
  // Get does the check and any reconnect; just its outcome matters here, and the pool is fetched
  // again by whoever needs it.
  if (auto pool = conn_.Get(ctx); !pool) return Fail(trace::Trace(pool.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::pgsql
