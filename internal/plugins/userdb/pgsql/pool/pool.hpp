// The table of a user directory's source pools: per source ID, one reconnecting PostgreSQL pool,
// made on the source's first use from its settings record and migrated to the directory schema.
// Every directory statement takes its pool from Get.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/plugins/userdb/records.hpp"

namespace vesk::plugins::userdb::pgsql::pool {

// The pool of a source record: at most MaxConn connections, at least a tenth of that (at least 1)
// kept open, idle ones above that closed after 10 s, a health check every 5 s, TLS when the
// server offers it, common::pgdb::kAfterConnect on every new connection. The fields go to the
// server as they are, never through a URL.
common::pgdb::PoolConfig MakePoolConfig(const ConnParams& p);

struct Options {
  // The clock of the 5-second pause after a failed reconnect; null: the steady clock.
  common::pgdb::ReconnectOptions::SteadyNow now{};
  // Changes each pool configuration made from a record before it is used; null: nothing. For
  // tests that must control the connections the pool opens on its own.
  std::function<void(common::pgdb::PoolConfig&)> adjust{};
};

class sourcePool;

// Thread-safe. Pools live until Remove or the table's end.
class Pool {
public:
  explicit Pool(std::string sdbPluginRoot, Options opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The source's pool after a successful ping. A source met for the first time is connected
  // under the table's lock, so one pool is made however many callers ask at once: its record is
  // read from the active settings store ("no settings for this source id" for an unlisted one),
  // the pool made and the schema migrated; a failure leaves the source out of the table, so the
  // next Get tries again at once. A known source is pinged: a ping ended by the caller's context
  // or a time-out returns that error and changes nothing; any other failure reconnects (reading
  // the record again and migrating the new pool, which stays the source's pool even when the
  // migrations fail), at most once per 5 seconds after a failed attempt, failing meanwhile with
  // "previous reconnect attempt failed. waiting reconnect timeout". Errors come back traced.
  Result<std::shared_ptr<common::pgdb::Pool>> Get(const Context& ctx, std::string_view sourceID);

  // Runs `fn` on the source's pool as one use of the database, the source made as Get makes it.
  // When the pool answered within common::pgdb::kTrustRecent, no ping goes first and `fn` may
  // take connections with Acquire(ctx, kTrustRecent); should `fn` then fail with a connection
  // error, the pool is pinged and mended as Get does and `fn` runs once more: for reads only.
  Status Run(const Context& ctx, std::string_view sourceID, const std::function<Status(common::pgdb::Pool&)>& fn);

  // Forgets the source and closes its pool; statements running on it finish first. Nothing when
  // the source is not in the table.
  void Remove(std::string_view sourceID);

private:
  // The source's entry, connected on first use.
  Result<std::shared_ptr<sourcePool>> source(const Context& ctx, std::string_view sourceID);

  std::mutex mx;  // guards pools; held over a source's first connect and its migrations
  std::map<std::string, std::shared_ptr<sourcePool>, std::less<>> pools;
  const std::string sdbPluginRoot;
  const Options opts;
};

}  // namespace vesk::plugins::userdb::pgsql::pool
