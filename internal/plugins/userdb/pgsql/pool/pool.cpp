/*
 * Hands out one PostgreSQL pool per source ID, connecting and migrating it on first use. Pool::Get
 * and Pool::Run both go through source(), which finds or makes the entry under the table mutex;
 * pinging and reconnecting then happen on the entry, outside that mutex. The entry's
 * ReconnectingPool calls back into formConfig for a configuration and into the migrations for a
 * new pool. Failures gain a trace at each level they pass.
 */
#include "internal/plugins/userdb/pgsql/pool/pool.hpp"

#include <utility>

#include "internal/common/pgdb/after_connect.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/migrate/migrate.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql::pool {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

pgdb::PoolConfig MakePoolConfig(const ConnParams& p) {
  return pgdb::MakePoolConfig({.host = p.Host,
                               .port = p.Port,
                               .database = p.Db,
                               .user = p.User,
                               .password = p.Pass,
                               .maxConns = p.MaxConn,
                               .afterConnect = std::string(common::pgdb::kAfterConnect)});
}

// One source: its reconnecting pool, configured from the source's record at every (re)connect.
class sourcePool {
public:
  // The reconfigure callback captures this, so the object must stay at one address; source()
  // creates it with make_shared and shares only the pointer.
  sourcePool(std::string root, std::string id, const Options& opts)
      : sdbPluginRoot(std::move(root)),
        sourceID(std::move(id)),
        adjust(opts.adjust),
        Conn({.onNewPool = [](const Context& ctx, pgdb::Pool& pool) -> Status { return migrate::Migrate(ctx, pool); },
              .reconfigure = [this](const Context& ctx) { return formConfig(ctx); },
              .now = opts.now}) {}

  // The first connect: a pool from the record, migrated. On failure nothing stays open.
  Status connect(const Context& ctx) {
    auto cfg = formConfig(ctx);
    if (!cfg) return Fail(trace::Trace(cfg.error()));
    if (auto st = Conn.Open(ctx, std::move(*cfg)); !st) {
      // Open can fail after connections were made, for instance when a migration is refused, so
      // they are dropped here.
      Conn.Reset();
      return Fail(trace::Trace(st.error()));
    }
    return {};
  }

  Result<std::shared_ptr<pgdb::Pool>> CheckConnect(const Context& ctx) {
    auto pool = Conn.Get(ctx);
    if (!pool) return Fail(trace::Trace(pool.error()));
    return pool;
  }

  Status Run(const Context& ctx, const std::function<Status(pgdb::Pool&)>& fn) {
    if (auto st = Conn.Run(ctx, fn); !st) return Fail(trace::Trace(st.error()));
    return {};
  }

  void Close() { Conn.Reset(); }

private:
  // Reads the record afresh on each call: changed settings take effect at the next reconnect,
  // while an open pool keeps its old ones. The adjust hook runs last and can override any derived
  // value.
  Result<pgdb::PoolConfig> formConfig(const Context& ctx) const {
    auto params = tools::GetSettings(ctx, sdbPluginRoot, sourceID);
    if (!params) return Fail(trace::Trace(params.error()));
    pgdb::PoolConfig cfg = MakePoolConfig(*params);
    if (adjust) adjust(cfg);
    return cfg;
  }

  // These three stand before Conn because its callback reads them: they are initialised earlier
  // and destroyed later.
  const std::string sdbPluginRoot;
  const std::string sourceID;
  const std::function<void(pgdb::PoolConfig&)> adjust;
  // The ping, the reconnect lock and the cool-down after a failed reconnect live here.
  pgdb::ReconnectingPool Conn;
};

Pool::Pool(std::string root, Options o) : sdbPluginRoot(std::move(root)), opts(std::move(o)) {}

Pool::~Pool() = default;

Result<std::shared_ptr<sourcePool>> Pool::source(const Context& ctx, std::string_view sourceID) {
  std::lock_guard lock(mx);
  // A known entry is returned without checking its connection; that is left to the caller's next
  // step.
  if (const auto it = pools.find(sourceID); it != pools.end()) return it->second;
  auto made = std::make_shared<sourcePool>(sdbPluginRoot, std::string(sourceID), opts);
  if (auto st = made->connect(ctx); !st) return Fail(trace::Trace(st.error()));
  // Stored only after a successful connect, so a failure leaves no half-made entry behind.
  pools.emplace(std::string(sourceID), made);
  return made;
}

Result<std::shared_ptr<pgdb::Pool>> Pool::Get(const Context& ctx, std::string_view sourceID) {
  auto source = this->source(ctx, sourceID);
  if (!source) return Fail(trace::Trace(source.error()));
  // Runs even right after a first connect, so both paths end in the same check.
  auto conn = (*source)->CheckConnect(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  return conn;
}

Status Pool::Run(const Context& ctx, std::string_view sourceID, const std::function<Status(pgdb::Pool&)>& fn) {
  auto source = this->source(ctx, sourceID);
  if (!source) return Fail(trace::Trace(source.error()));
  if (auto st = (*source)->Run(ctx, fn); !st) return Fail(trace::Trace(st.error()));
  return {};
}

void Pool::Remove(std::string_view sourceID) {
  std::shared_ptr<sourcePool> gone;
  {
    std::lock_guard lock(mx);
    const auto it = pools.find(sourceID);
    if (it == pools.end()) return;
    // Taken out under the lock but closed after it: closing waits for running statements, and
    // holding the mutex meanwhile would block callers of every other source. A caller already
    // holding the entry keeps it alive past the erase.
    gone = std::move(it->second);
    pools.erase(it);
  }
  gone->Close();
}

}  // namespace vesk::plugins::userdb::pgsql::pool
