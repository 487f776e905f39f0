/*
 * Routes a domain's mailboxes to the PostgreSQL databases that hold them and hands out the
 * connection pools. An entry per domain is built from the settings on first use, main storage
 * first; connections open only when a storage is used. A call fetches the entry, lets wantedKey
 * find the mailbox's access key in a cache or in the main storage's registry, and takes the
 * storage with that key, or the main one if none has it. One mutex guards the entry map, and each
 * storage guards its own first connect. Reset makes the next call build the entry afresh.
 */
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/after_connect.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2::pool {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

// Returned before conns.front() is used, since front() on an empty vector is undefined.
const Error ErrConnPoolsEmpty = NewError("conn pools are empty");
// Arises when settings change while a domain entry is in use: the entry keeps its old key, and the
// next connect looks for it in the new settings.
const Error ErrAccessKeyNotInSettings = NewError("the storage's access key is no longer in the domain settings");

namespace {


std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Stars count only at the ends: *ann* means contains, *ann ends with, ann* starts with, and
// anything else must equal the user. A star in the middle is an ordinary character, so a*b matches
// only the text a*b, and an empty pattern matches only an empty user. Case is compared as given,
// so the caller lowers both sides first.
bool patternMatches(const std::string& pattern, const std::string& user) {
  if (!pattern.empty() && pattern.front() == '*' && pattern.back() == '*') {
    const auto first = pattern.find_first_not_of('*');
    // A pattern of stars alone, such as a single *, matches everyone. Returning here also keeps
    // npos out of the arithmetic below.
    if (first == std::string::npos) return true;
    const auto last = pattern.find_last_not_of('*');
    return user.find(pattern.substr(first, last - first + 1)) != std::string::npos;
  }
  if (!pattern.empty() && pattern.front() == '*') {
    // The last character is not a star here, so a position is found; with npos substr would throw.
    // *@b.org leaves @b.org.
    const auto stripped = pattern.substr(pattern.find_first_not_of('*'));
    return user.ends_with(stripped);
  }
  if (!pattern.empty() && pattern.back() == '*') {
    // The first character is not a star here, so a position is found, and adding 1 turns it into a
    // length. In ann** the last other character is at 2, so the first 3 characters remain.
    const auto stripped = pattern.substr(0, pattern.find_last_not_of('*') + 1);
    return user.starts_with(stripped);
  }
  return user == pattern;
}

// Every connection value that makes a pool, length-prefixed so that no two configurations share
// a form. Only compared, never written anywhere: it holds the password.
std::string canonical(const pgdb::PoolConfig& c) {
  std::string out;
  // Host db1 and port 5432 become 3:db1;4:5432;. The values ab, c and a, bc give 2:ab;1:c; and
  // 1:a;2:bc;, which differ although the joined letters are the same.
  auto add = [&](std::string_view v) { out += fmt::format("{}:{};", v.size(), v); };
  add(c.conn.host);
  add(std::to_string(c.conn.port));
  add(c.conn.database);
  add(c.conn.user);
  add(c.conn.password);
  add(c.conn.sslMode);
  add(c.conn.applicationName);
  add(std::to_string(c.conn.connectTimeout.count()));
  add(std::to_string(c.maxConns));
  add(std::to_string(c.minConns));
  add(std::to_string(c.maxConnIdleTime.count()));
  add(std::to_string(c.healthCheckPeriod.count()));
  add(c.afterConnect);
  return out;
}

}  // namespace

// The main storage is at index 0 of the result, and code that takes the front element relies on
// that. Further storages follow in stored order, which is also the order in which their patterns
// are tried.
Result<std::vector<connParams>> formConnStrs(const Context& ctx, std::string_view root, std::string_view domain) {
  tools::DomainSettings s(ctx, root, domain);
  connParams main;
  main.User = s.String("User");
  main.Pass = s.String("Pass");
  main.Host = s.String("Host");
  main.Port = s.Int("Port");
  main.Db = s.String("MboxesDb");
  main.MaxConn = s.Int("MaxConn");
  main.AccessKey = s.String("AccessKey");
  main.MailboxDistributionPattern = s.String("MailboxDistributionPattern");
  const std::string further = s.String("MultiStorageConnects");
  // One check after the last read covers them all, so no partly read storage gets out.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  std::vector<connParams> out{std::move(main)};
  // A domain with the main storage only returns before the decoder, as an empty text is not valid
  // JSON.
  if (further.empty()) return out;
  types::NullableList<MultiStorageParams> list;
  if (auto st = types::DecodeJsonText(further, list); !st) return Fail(trace::Trace(st.error()));
  if (list) {
    for (const auto& m : *list) {
      out.push_back(connParams{.MailboxDistributionPattern = m.MailboxDistributionPattern,
                               .AccessKey = m.AccessKey,
                               .User = m.User,
                               .Pass = m.Pass,
                               .Host = m.Host,
                               .Port = m.Port,
                               .Db = m.MboxesDb,
                               .MaxConn = m.MaxConn});
    }
  }
  return out;
}

std::string selectNewAccessKey(const std::vector<std::pair<std::string, std::string>>& patternsAndKeys,
                               std::string_view user) {
  if (patternsAndKeys.empty()) return "";
  const std::string u = lower(user);
  for (const auto& [pattern, key] : patternsAndKeys) {
    if (patternMatches(lower(pattern), u)) return key;
  }
  return patternsAndKeys.front().second;
}

// One storage database of a domain. Its pool is made on the first check, and every reconnect
// after a failure makes the new pool from the settings as they are then; later checks ping it and
// mend it after failures with the shared cool-down.
struct Pool::connData {
  // The hooks run later, from inside rp. onNewPool owns a copy of the key, but reconfigure holds
  // this, so the object must stay at one address, which the unique_ptr in the domain's entry
  // provides.
  connData(std::string pattern_, std::string accessKey_, std::string domain_, std::string root_,
           pgdb::ReconnectOptions::SteadyNow now)
      : pattern(std::move(pattern_)),
        accessKey(std::move(accessKey_)),
        domain(std::move(domain_)),
        root(std::move(root_)),
        rp(pgdb::ReconnectOptions{.onNewPool = [key = accessKey](const Context& ctx, pgdb::Pool& pool) -> Status {
                                    // Every new pool brings the database up to date and takes the
                                    // registry rows that no storage has claimed yet.
                                    if (auto st = migrate::GeneralMigrate(ctx, pool); !st) {
                                      return Fail(trace::Trace(st.error()));
                                    }
                                    // Runs after the migration, so that the table is up to date.
                                    // Rows that already have a key are left alone, so repeating
                                    // this for a new pool does not move a mailbox assigned
                                    // earlier.
                                    auto claimed = pool.Exec(ctx,
                                                             "update mailboxes set multistorage_access_key = $1 "
                                                             "where multistorage_access_key = ''",
                                                             {key});
                                    if (!claimed) return Fail(trace::Trace(claimed.error()));
                                    return {};
                                  },
                                  .reconfigure = [this](const Context& ctx) { return formConfig(ctx); },
                                  .now = std::move(now)}) {}

  // The storage's pool after a successful ping.
  Result<std::shared_ptr<pgdb::Pool>> CheckConnect(const Context& ctx) {
    // openOnce has to come first, because rp gets its configuration there.
    if (auto st = openOnce(ctx); !st) return Fail(trace::Trace(st.error()));
    auto got = rp.Get(ctx);
    if (!got) {
      // The cool-down is reported as the bare shared value.
      if (Is(got.error(), pgdb::ErrReconnectWait)) return Fail(pgdb::ErrReconnectWait);
      return Fail(trace::Trace(got.error()));
    }
    return got;
  }

  // `fn` on the storage's pool, pinged only when it has not answered recently
  // (pgdb::ReconnectingPool::Run).
  Status Run(const Context& ctx, const std::function<Status(pgdb::Pool&)>& fn) {
    // Unlike CheckConnect this hands no pool to the caller; fn gets a reference and should finish
    // with it before returning.
    if (auto st = openOnce(ctx); !st) return Fail(trace::Trace(st.error()));
    if (auto st = rp.Run(ctx, fn); !st) {
      if (Is(st.error(), pgdb::ErrReconnectWait)) return Fail(pgdb::ErrReconnectWait);
      return Fail(trace::Trace(st.error()));
    }
    return {};
  }

  // Makes the pool on the first use.
  Status openOnce(const Context& ctx) {
    // Callers racing for the first use queue here, and one that finds opened set does not connect
    // again. The lock is released before the pool is used.
    std::lock_guard lock(connectMu);
    if (opened) return {};
    if (auto st = connect(ctx); !st) return Fail(trace::Trace(st.error()));
    return {};
  }

  // Called with connectMu held. If the configuration cannot be formed, opened stays false and the
  // next use starts over.
  Status connect(const Context& ctx) {
    auto cfg = formConfig(ctx);
    if (!cfg) return Fail(trace::Trace(cfg.error()));
    // From here on the handle holds the configuration: a failed migration or claim leaves the
    // pool in use, and the next check pings it.
    opened = true;
    // A failure here reaches the caller of this first use; later uses skip Open and go straight to
    // rp.
    if (auto st = rp.Open(ctx, std::move(*cfg)); !st) return Fail(trace::Trace(st.error()));
    return {};
  }

  // The pool configuration of this storage from the domain settings as they are now; a storage
  // whose key the settings no longer list is ErrAccessKeyNotInSettings.
  Result<pgdb::PoolConfig> formConfig(const Context& ctx) const {
    // Settings are read anew on each call, so a changed host or password takes effect at the next
    // reconnect even without Reset. The access key links the old entry to the new settings; if two
    // storages share a key, the first one listed supplies the values.
    auto params = formConnStrs(ctx, root, domain);
    if (!params) return Fail(trace::Trace(params.error()));
    const auto it = std::find_if(params->begin(), params->end(),
                                 [&](const connParams& p) { return p.AccessKey == accessKey; });
    if (it == params->end()) return Fail(trace::Trace(ErrAccessKeyNotInSettings));
    return pgdb::MakePoolConfig(pgdb::PoolParams{.host = it->Host,
                                                 .port = it->Port,
                                                 .database = it->Db,
                                                 .user = it->User,
                                                 .password = it->Pass,
                                                 .maxConns = it->MaxConn,
                                                 .afterConnect = std::string(common::pgdb::kAfterConnect)});
  }

  // Fixed when the entry is built and not refreshed by a reconnect, so a changed pattern counts
  // only after Reset.
  const std::string pattern;
  const std::string accessKey;
  const std::string domain;
  const std::string root;
  std::mutex connectMu;  // serialises the first connect
  // Guarded by connectMu and not set back to false; a connection lost later is left to rp.
  bool opened = false;
  // Declared last: its reconfigure hook reads the fields above.
  pgdb::ReconnectingPool rp;
};

// Shared by the map and the calls in progress, so a call that has fetched the entry keeps its
// storages alive while Reset removes it from the map.
struct Pool::domainPools {
  ~domainPools() {
    // The loop's context is cancelled before the cache is stopped and freed. For an entry removed
    // by Reset both calls have already run and are repeated here.
    if (stopCache) stopCache();
    if (cache) cache->Stop();
  }

  std::string domain;
  std::vector<std::unique_ptr<connData>> conns;
  std::unique_ptr<lapsekeep::Cache<std::string>> cache;
  // The context of the cache's expiry loop, derived from the root. Held here: a parent holds its
  // children only weakly, and with this the loop's link to the root would go.
  std::optional<Context> cacheCtx;
  std::function<void()> stopCache;
};

Pool::Pool(std::string sdbPluginRoot, Options opts) : sdbPluginRoot_(std::move(sdbPluginRoot)), opts_(std::move(opts)) {}

Pool::~Pool() {
  std::lock_guard lock(mx_);
  for (auto& [domain, dp] : pools_) {
    // Pools are reset one by one because clearing the map drops only the map's own reference to an
    // entry.
    for (auto& c : dp->conns) c->rp.Reset();
  }
  pools_.clear();
}

// Reads settings but opens no connection. Both failures handled here return before the cache's
// loop starts, so neither leaves a loop behind.
Result<std::shared_ptr<Pool::domainPools>> Pool::newDomainPools(const Context& ctx, std::string_view domain) {
  auto params = formConnStrs(ctx, sdbPluginRoot_, domain);
  if (!params) return Fail(trace::Trace(params.error()));
  // The caller's context may end with its request, so the expiry loop hangs on the root context
  // instead.
  auto root = common::helpers::GetRootCtx(ctx);
  if (!root) return Fail(trace::Trace(root.error()));
  auto dp = std::make_shared<domainPools>();
  dp->domain = std::string(domain);
  if (opts_.cacheClock) {
    dp->cache = std::make_unique<lapsekeep::Cache<std::string>>(
        std::initializer_list<lapsekeep::Option<std::string>>{lapsekeep::WithDisableTouchOnHit(),
                                                              lapsekeep::WithClock(opts_.cacheClock)});
  } else {
    dp->cache = std::make_unique<lapsekeep::Cache<std::string>>(
        std::initializer_list<lapsekeep::Option<std::string>>{lapsekeep::WithDisableTouchOnHit()});
  }
  auto [derived, cancel] = WithCancel(*root);
  dp->cacheCtx.emplace(std::move(derived));
  dp->stopCache = std::move(cancel);
  // The expiry loop ends with the derived context: on Reset of the domain or with the root.
  dp->cache->Start(*dp->cacheCtx);
  for (const auto& p : *params) {
    dp->conns.push_back(std::make_unique<connData>(p.MailboxDistributionPattern, p.AccessKey, dp->domain,
                                                   sdbPluginRoot_, opts_.now));
  }
  return dp;
}

Result<std::shared_ptr<Pool::domainPools>> Pool::entry(const Context& ctx, std::string_view domain) {
  // The lock is held while the settings are read, so two callers cannot build one domain twice,
  // and callers for other domains wait meanwhile. A failed build is not stored, and the next call
  // tries again.
  std::lock_guard lock(mx_);
  if (auto it = pools_.find(domain); it != pools_.end()) return it->second;
  auto dp = newDomainPools(ctx, domain);
  if (!dp) return Fail(trace::Trace(dp.error()));
  pools_.emplace(std::string(domain), *dp);
  return *dp;
}

// The caller passes registry because get queries a main pool it has just pinged, while Run goes
// through main.Run. An empty result names no storage, and the callers settle on the main one
// unless some storage has an empty key.
Result<std::string> Pool::wantedKey(
    domainPools& dp, std::string_view prefix, std::optional<std::string_view> user,
    const std::function<Result<pgdb::Rows>(std::string_view sql, const pgdb::Params& args)>& registry) {
  if (prefix.empty() || prefix == migrate::kSharedFolderPrefix) return std::string();
  const std::string cacheKey = fmt::format("{}|{}", dp.domain, prefix);
  // A hit skips the registry, so Run can serve a mailbox on a further storage without touching the
  // main database.
  if (auto item = dp.cache->Get(cacheKey)) return item->Value();
  auto rows = registry("select multistorage_access_key from mailboxes where domain = $1 and prefix = $2",
                       {dp.domain, prefix});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::string wanted;
  auto row = rows->One();
  if (row) {
    auto key = row->At<std::string>(0);
    if (!key) return Fail(trace::Trace(key.error()));
    wanted = std::move(*key);
  } else if (Is(row.error(), common::pgdb::ErrNoRows) && user) {
    // Only a call that names a user may place an unregistered mailbox by pattern; without one, a
    // missing row is an error.
    std::vector<std::pair<std::string, std::string>> patterns;
    for (const auto& c : dp.conns) patterns.emplace_back(c->pattern, c->accessKey);
    wanted = selectNewAccessKey(patterns, *user);
  } else {
    return Fail(trace::Trace(row.error()));
  }
  // A key picked by pattern is cached like a registered one, so until it expires a later call
  // without a user finds the mailbox too, even with no row. Errors are not cached.
  dp.cache->Set(cacheKey, wanted, kAccessKeyTTL);
  return wanted;
}

Result<Conn> Pool::get(const Context& ctx, std::string_view domain, std::string_view prefix,
                       std::optional<std::string_view> user, std::optional<std::string_view> target) {
  auto dp = entry(ctx, domain);
  if (!dp) return Fail(trace::Trace(dp.error()));
  auto& conns = (*dp)->conns;
  if (conns.empty()) return Fail(trace::Trace(ErrConnPoolsEmpty));
  // The main storage is checked even when another is wanted, so its failure fails the whole call.
  // Its pool also serves the registry query.
  auto main = conns.front()->CheckConnect(ctx);
  if (!main) return Fail(main.error());

  std::string wanted;
  // A given key skips both the cache and the registry.
  if (target) {
    wanted = std::string(*target);
  } else {
    auto key = wantedKey(**dp, prefix, user,
                         [&](std::string_view sql, const pgdb::Params& args) { return (*main)->Query(ctx, sql, args); });
    if (!key) return Fail(trace::Trace(key.error()));
    wanted = std::move(*key);
  }

  // With storages A (main) and B, a wanted B returns B's pool, while a wanted A or an unlisted C
  // ends at the main pool below. The returned key is that of the storage used, so for C it is A.
  for (const auto& c : conns) {
    if (c->accessKey != wanted) continue;
    // The main storage answered its ping just now.
    if (c == conns.front()) break;
    auto pool = c->CheckConnect(ctx);
    if (!pool) return Fail(pool.error());
    return Conn{*pool, c->accessKey};
  }
  return Conn{*main, conns.front()->accessKey};
}

Status Pool::Run(const Context& ctx, std::string_view domain, std::string_view prefix,
                 const std::function<Status(pgdb::Pool& pool, bool onMain)>& fn) {
  auto dp = entry(ctx, domain);
  if (!dp) return Fail(trace::Trace(dp.error()));
  auto& conns = (*dp)->conns;
  if (conns.empty()) return Fail(trace::Trace(ErrConnPoolsEmpty));
  connData& main = *conns.front();
  // No user is passed, so a mailbox with neither a cached key nor a registry row ends in an error.
  auto wanted = wantedKey(**dp, prefix, std::nullopt,
                          [&](std::string_view sql, const pgdb::Params& args) -> Result<pgdb::Rows> {
                            // main.Run returns only a status, so the rows leave the inner lambda
                            // through this captured variable.
                            pgdb::Rows rows;
                            auto st = main.Run(ctx, [&](pgdb::Pool& p) -> Status {
                              auto r = p.Query(ctx, sql, args);
                              if (!r) return Fail(trace::Trace(r.error()));
                              rows = std::move(*r);
                              return {};
                            });
                            if (!st) return Fail(st.error());
                            return rows;
                          });
  if (!wanted) return Fail(wanted.error());
  // Main is the fallback for an empty or unlisted key, and fn then receives onMain as true.
  connData* storage = &main;
  for (const auto& c : conns) {
    if (c->accessKey == *wanted) {
      storage = c.get();
      break;
    }
  }
  return storage->Run(ctx, [&](pgdb::Pool& p) { return fn(p, storage == &main); });
}

Result<std::shared_ptr<pgdb::Pool>> Pool::Get(const Context& ctx, std::string_view domain, std::string_view prefix) {
  auto c = get(ctx, domain, prefix, std::nullopt, std::nullopt);
  if (!c) return Fail(c.error());
  return c->pool;
}

Result<Conn> Pool::GetOrCreate(const Context& ctx, std::string_view domain, std::string_view prefix,
                               std::string_view user) {
  // The user matters only when the mailbox has neither a cached key nor a row. No row is written
  // here; the result tells the caller which storage was chosen.
  return get(ctx, domain, prefix, user, std::nullopt);
}

Result<std::shared_ptr<pgdb::Pool>> Pool::GetByAccessKey(const Context& ctx, std::string_view domain,
                                                         std::string_view accessKey) {
  // The empty prefix is not looked at, since a target is given. A key that no storage has yields
  // the main pool, not an error.
  auto c = get(ctx, domain, "", std::nullopt, accessKey);
  if (!c) return Fail(c.error());
  return c->pool;
}

Result<std::vector<std::shared_ptr<pgdb::Pool>>> Pool::GetAll(const Context& ctx, std::string_view domain) {
  auto dp = entry(ctx, domain);
  if (!dp) return Fail(trace::Trace(dp.error()));
  if ((*dp)->conns.empty()) return Fail(trace::Trace(ErrConnPoolsEmpty));
  std::vector<std::shared_ptr<pgdb::Pool>> out;
  // All or nothing: the first storage that fails ends the call and the pools collected so far are
  // dropped. On success the main pool comes first.
  for (const auto& c : (*dp)->conns) {
    auto pool = c->CheckConnect(ctx);
    if (!pool) return Fail(pool.error());
    out.push_back(*pool);
  }
  return out;
}

void Pool::Reset(std::string_view domain) {
  std::lock_guard lock(mx_);
  auto it = pools_.find(domain);
  if (it == pools_.end()) return;
  // The erase comes last because it invalidates the iterator used by these steps. The next call
  // for the domain then builds a new entry from the current settings.
  for (auto& c : it->second->conns) c->rp.Reset();
  it->second->cache->DeleteAll();
  it->second->stopCache();
  it->second->cache->Stop();
  pools_.erase(it);
}

void Pool::ResetCache(std::string_view domain) {
  std::lock_guard lock(mx_);
  // Only the remembered mailbox keys go; the pools stay, and the next lookup asks the registry
  // again.
  if (auto it = pools_.find(domain); it != pools_.end()) it->second->cache->DeleteAll();
}

bool Pool::ConnsIsEqual(const pgdb::Pool& a, const pgdb::Pool& b) {
  // Compares configurations, not objects: two separate pools are equal if all 13 values agree, and
  // a different maxConns alone makes them unequal.
  return canonical(a.Config()) == canonical(b.Config());
}

}  // namespace vesk::plugins::mailstorage::pgsql2::pool
