// The storage databases of every mail domain on the PostgreSQL storage: one pool per database
// (the main storage and the further ones of the domain settings), made and migrated on first use
// and mended after failures from the settings as they are then, and the answer to which pool
// serves a mailbox, found through the mailbox registry by the mailbox's access key and cached for
// an hour.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2::pool {

// A domain entry without storages ("conn pools are empty").
extern const Error ErrConnPoolsEmpty;
// The settings no longer list the access key of a storage that is in use (changed without a
// Reset of the domain); nothing is connected.
extern const Error ErrAccessKeyNotInSettings;

// How long the storage of a mailbox prefix is remembered.
inline constexpr std::chrono::seconds kAccessKeyTTL{3600};

// The connection values of one storage database as the settings give them.
struct connParams {
  std::string MailboxDistributionPattern;
  std::string AccessKey;
  std::string User;
  std::string Pass;
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  int64_t MaxConn = 0;
};

// The storages of `domain` under the plug-in root `root`, main first, then the further ones in
// the order of the settings list. The first failing settings read ends it with that error; a
// further-storage list that does not decode is an error.
Result<std::vector<connParams>> formConnStrs(const Context& ctx, std::string_view root, std::string_view domain);

// The access key of the first storage, main first, whose lower-cased pattern matches the
// lower-cased user ("*x*": contains x, "*x": ends with x, "x*": begins with x, else equal; a
// pattern of stars only matches everyone); the main storage's key when none does.
std::string selectNewAccessKey(const std::vector<std::pair<std::string, std::string>>& patternsAndKeys,
                               std::string_view user);

// A pool handed out, with the access key of its storage.
struct Conn {
  std::shared_ptr<common::pgdb::Pool> pool;
  std::string accessKey;
};

struct PoolOptions {
  // The clock of the access-key cache; null: the steady clock.
  std::shared_ptr<const lapsekeep::Clock> cacheClock{};
  // The clock of the reconnect cool-down; null: the steady clock.
  common::pgdb::ReconnectOptions::SteadyNow now{};
};

class Pool {
public:
  using Options = PoolOptions;

  explicit Pool(std::string sdbPluginRoot, Options opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Every call needs the process root context in `ctx` the first time it meets a domain.
  // The pool of the storage that holds the mailbox `prefix` (the main one for "" and "sh_fol",
  // and for a key that no storage has); an unregistered prefix is the client's no-rows error.
  Result<std::shared_ptr<common::pgdb::Pool>> Get(const Context& ctx, std::string_view domain, std::string_view prefix);
  // As Get, but an unregistered prefix is placed by `user` on a storage (and remembered).
  Result<Conn> GetOrCreate(const Context& ctx, std::string_view domain, std::string_view prefix, std::string_view user);
  // The pool of the storage with `accessKey`; the main one when no storage has it.
  Result<std::shared_ptr<common::pgdb::Pool>> GetByAccessKey(const Context& ctx, std::string_view domain,
                                                             std::string_view accessKey);
  // Runs `fn` on the pool of the storage that holds the mailbox `prefix` (found as Get finds it)
  // as one use of the database, without a ping when that pool answered within
  // common::pgdb::kTrustRecent (common::pgdb::ReconnectingPool::Run): `fn` may then take
  // connections with Acquire(ctx, kTrustRecent), and should it fail with a connection error the
  // pool is pinged and mended and `fn` runs once more. So `fn` must be safe to run again after a
  // connection error (a write reports a connection error met after its COMMIT was sent as
  // another error). `onMain` tells `fn` whether that storage is the domain's main one.
  Status Run(const Context& ctx, std::string_view domain, std::string_view prefix,
             const std::function<Status(common::pgdb::Pool& pool, bool onMain)>& fn);
  // Every pool of the domain, main first, each checked; the first failure ends it.
  Result<std::vector<std::shared_ptr<common::pgdb::Pool>>> GetAll(const Context& ctx, std::string_view domain);
  // Closes the domain's pools and forgets them, its cache and its cache loop; the next request
  // reads the settings again. Pools handed out before are closed.
  void Reset(std::string_view domain);
  // Empties the domain's prefix-to-key cache.
  void ResetCache(std::string_view domain);

  // Whether two pools were made from the same connection values (host, port, database, role,
  // password, sizes and the other pool parameters).
  static bool ConnsIsEqual(const common::pgdb::Pool& a, const common::pgdb::Pool& b);

private:
  struct connData;
  struct domainPools;

  Result<std::shared_ptr<domainPools>> entry(const Context& ctx, std::string_view domain);
  Result<std::shared_ptr<domainPools>> newDomainPools(const Context& ctx, std::string_view domain);
  Result<Conn> get(const Context& ctx, std::string_view domain, std::string_view prefix,
                   std::optional<std::string_view> user, std::optional<std::string_view> target);
  // The access key of the storage that holds `prefix` (cached), read from the main storage's
  // registry through `registry` on a cache miss.
  Result<std::string> wantedKey(domainPools& dp, std::string_view prefix,
                                std::optional<std::string_view> user,
                                const std::function<Result<common::pgdb::Rows>(std::string_view sql,
                                                                               const common::pgdb::Params& args)>& registry);

  const std::string sdbPluginRoot_;
  const Options opts_;
  std::mutex mx_;  // guards pools_
  std::map<std::string, std::shared_ptr<domainPools>, std::less<>> pools_;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::pool
