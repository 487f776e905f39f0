/*
 * Keeps the queue's connection settings in the active settings store and turns them into a
 * PostgreSQL pool. Open reads the stored values and hands them to conn, which migrates the
 * database behind a new pool; Check takes its values from the caller and leaves conn alone. Queue
 * operations reach the pool through ping, which may reconnect, or currentPool, which fails when
 * there is none. Init must run before node() can return the configured identifier, and mu_ guards
 * that string.
 */
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.hpp"
#include "internal/plugins/smtpqueue/pgsql/tools/settings.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

// Built at run time during static initialisation, so initialisers of globals in other source files
// must not read it.
const std::string sdbPluginRoot = fmt::format("plugins|{}|{}", PType, Name);

namespace {

// The largest pool size: the setting, but never below 3.
int64_t PoolMaxConns(int64_t maxConn) { return std::max<int64_t>(maxConn, 3); }

// The pool the queue connects with.
pgdb::PoolConfig QueuePoolConfig(const ConnParams& p) {
  // Open and Check both pass here, so the floor of 3 also holds for values that never went through
  // SetSettings: a MaxConn of 0 gives a pool of 3.
  return pgdb::MakePoolConfig({.host = p.Host,
                               .port = p.Port,
                               .database = p.Db,
                               .user = p.User,
                               .password = p.Pass,
                               .maxConns = PoolMaxConns(p.MaxConn)});
}

}  // namespace

// The hook captures nothing, so it does not depend on this object, and it gets the pool to migrate
// as an argument.
pgsqlQ::pgsqlQ(pgdb::ReconnectOptions::SteadyNow now)
    : conn({.onNewPool = [](const Context& ctx, pgdb::Pool& pool) { return migrate::Migrate(ctx, pool); },
            .now = std::move(now),
            .notOpen = ErrNotOpened}) {}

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
  std::lock_guard lock(mu_);
  nodeId = config::Cfg.NodeID;
  return true;
}

Status pgsqlQ::SetSettings(const Context& ctx, std::string_view,
                           const base::SettingsRecord& settings) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a foreign
  // record ends here, before any write.
  const auto* given = std::any_cast<ConnParams>(&settings);
  if (!given) return Fail(trace::Error("settings record is not a ConnParams"));
  ConnParams p = *given;
  p.MaxConn = std::max<int64_t>(p.MaxConn, 3);
  // The fields are written one after another: when a write fails, the ones before it stay stored.
  if (auto st = tools::WriteConnParams(ctx, sdbPluginRoot, p); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// --- Database ----------------------------------------------------------------------------------

Status pgsqlQ::Check(const Context& ctx, std::string_view, std::string_view host,
                     std::string_view db, std::string_view user, std::string_view password,
                     int64_t maxConn, int64_t port) {
  // MaxQueueItems is left out because the pool configuration does not use it.
  const ConnParams p{.Host = std::string(host),
                     .Port = port,
                     .Db = std::string(db),
                     .User = std::string(user),
                     .Pass = std::string(password),
                     .MaxConn = maxConn};
  if (auto st = pgdb::CheckScratchTable(ctx, QueuePoolConfig(p)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlQ::Close(const Context&) {
  conn.Close();
  return {};
}

Result<std::string> pgsqlQ::GetHost(const Context& ctx) {
  auto p = tools::ReadConnParams(ctx, sdbPluginRoot);
  if (!p) return Fail(trace::Trace(p.error()));
  // The explicit move is needed because a member of a local is not moved from on return by itself.
  return std::move(p->Host);
}

Status pgsqlQ::Open(const Context& ctx) {
  // A setting that cannot be read ends Open before conn is touched, so a pool from an earlier Open
  // stays current.
  auto p = tools::ReadOpenParams(ctx, sdbPluginRoot);
  if (!p) return Fail(trace::Trace(p.error()));
  if (auto st = conn.Open(ctx, QueuePoolConfig(*p)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgsqlQ::Do(const Context&, std::string_view, const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

// --- Ping and reconnect ------------------------------------------------------------------------

Result<std::shared_ptr<pgdb::Pool>> pgsqlQ::ping(const Context& ctx) {
  // The caller shares ownership, so the pool object outlives a Close or reconnect on another
  // thread for as long as the caller holds it.
  auto pool = conn.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  return pool;
}

Result<std::shared_ptr<pgdb::Pool>> pgsqlQ::currentPool() const {
  auto pool = conn.Current();
  if (!pool) return Fail(trace::Trace(ErrNotOpened));
  return pool;
}

std::string pgsqlQ::node() const {
  // Returns a copy made under the lock, so a later Init cannot change the string in the caller's
  // hands.
  std::lock_guard lock(mu_);
  return nodeId;
}

}  // namespace vesk::plugins::smtpqueue::pgsql
