/*
 * Brings a domain's stored data up to the latest version on a background thread. Do is the cheap
 * gate: a per-domain semaphore and a cache of known versions decide whether a task starts. The
 * task reads the stored version, takes the lock shared between nodes, reads the version again and
 * runs the registered migrations above it in ascending order, recording each in the database and
 * then in the cache. Errors travel up from the repair functions traced, and end in the task as
 * DEBUG lines, since no caller is waiting for them.
 */
#include "internal/plugins/mailstorage/pgsql2/data_migrate/data_migrate.hpp"

#include <optional>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/data_version.hpp"
#include "internal/plugins/mailstorage/pgsql2/vars/vars.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::data_migrate {

namespace journal = common::journal;
namespace trace = common::trace;

// The map's key order is the order in which migrations run. A new entry needs a higher key, and
// vars::LatestDataVersion must move with it, because the task compares stored versions with that
// constant.
const std::map<int64_t, MigrationFunc>& dataMigrations() {
  static const std::map<int64_t, MigrationFunc> registry = {{1, RepairEnvelope}};
  return registry;
}

Status repairPrefixEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            int64_t version) {
  auto ids = sql::GetDirtyEnvelopeMsgIDs(ctx, pools, domain, prefix, version);
  if (!ids) return Fail(trace::Trace(ids.error()));
  // Each envelope is stored together with its new version, so a run that stops halfway keeps its
  // progress and the next one finds only the messages still below the version.
  for (const int64_t id : *ids) {
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    auto payload = sql::GetDirtyEnvelopeMsgPayload(ctx, pools, domain, prefix, id);
    if (!payload) return Fail(trace::Trace(payload.error()));
    // Skipping is not a failure: the domain's version still advances, so this migration does not
    // come back to the message later.
    if (payload->empty()) continue;
    common::rawmessage::BufferedReader reader(common::rawmessage::StringReader(std::move(*payload)));
    auto header = common::rawmessage::ReadHeader(reader);
    if (!header) {
      // One message that cannot be read must not hold the whole domain back on every run.
      journal::Debug(fmt::format("[DataMigrate] message {} of {} skipped: {}", id, prefix,
                                 trace::UnTrace(header.error()).Message()));
      continue;
    }
    const std::string envelope = imap::EnvelopeFields(*header);
    if (auto st = sql::StoreNewEnvelope(ctx, pools, domain, prefix, id, envelope, version); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

Status RepairEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t version) {
  auto prefixes = sql::GetPrefixes(ctx, pools, domain);
  if (!prefixes) return Fail(trace::Trace(prefixes.error()));
  auto shared = sql::GetDirtyEnvelopeMsgCount(ctx, pools, domain, "sh_fol", version);
  if (!shared) return Fail(trace::Trace(shared.error()));
  if (*shared > 0) {
    if (auto st = repairPrefixEnvelope(ctx, pools, domain, "sh_fol", version); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  // Mailboxes of one domain may live on different databases, so the pool is looked up for each
  // prefix. The schema step comes before the count because the queries after it expect the current
  // tables. The first error ends the loop and leaves the remaining mailboxes to a later run.
  for (const auto& prefix : *prefixes) {
    auto pool = pools.Get(ctx, domain, prefix);
    if (!pool) return Fail(trace::Trace(pool.error()));
    if (auto st = migrate::MboxMigrate(ctx, **pool, prefix); !st) return Fail(trace::Trace(st.error()));
    auto n = sql::GetDirtyEnvelopeMsgCount(ctx, pools, domain, prefix, version);
    if (!n) return Fail(trace::Trace(n.error()));
    if (*n == 0) continue;
    if (auto st = repairPrefixEnvelope(ctx, pools, domain, prefix, version); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

Migrator::Migrator(std::chrono::milliseconds wait, std::shared_ptr<settingsdb::Plugin> store)
    : wait_(wait), store_(std::move(store)) {}

// Tasks use this object's mutexes and cache, so they must end before its members go.
Migrator::~Migrator() { Wait(); }

void Migrator::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Swapped out under the lock and joined outside it, so Do can add tasks meanwhile; those are
    // left for the next Wait.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

Status Migrator::Do(const Context& sessionCtx, pool::Pool& pools, std::string_view domain) {
  const std::string key(domain);
  // A semaphore rather than a mutex, because it is taken on the caller's thread and released on
  // the task's thread, which a mutex does not allow.
  auto mu = locks_.GetOrSetFunc(key, [] { return std::make_shared<Sem>(1); });
  if (!mu->try_acquire()) return {};  // the domain's task runs, or another call is deciding
  {
    std::lock_guard lock(versionsMu_);
    if (auto it = dbVersions_.find(key); it != dbVersions_.end() && it->second == vars::LatestDataVersion) {
      mu->release();
      return {};
    }
  }
  // The task outlives the session, so it runs under the root context; without one nothing starts
  // and the semaphore is given back.
  auto root = common::helpers::GetRootCtx(sessionCtx);
  if (!root) {
    mu->release();
    return {};
  }
  std::lock_guard lock(tasksMu_);
  // The task owns the taken semaphore from here and releases it on every way out.
  tasks_.emplace_back([this, r = *root, &pools, key, mu] { task(r, pools, key, mu); });
  return {};
}

void Migrator::task(Context root, pool::Pool& pools, std::string domain, std::shared_ptr<Sem> mu) {
  // Declared first and so destroyed last: the distributed lock is released before another task for
  // this domain can start.
  struct Release {
    Sem& s;
    ~Release() { s.release(); }
  } release{*mu};
  if (root.WaitFor(wait_)) return;

  // The domain's stored version; nullopt when there is nothing to run (read failed, or current
  // and recorded).
  auto pending = [&]() -> std::optional<int64_t> {
    auto current = sql::GetDataVersion(root, pools, domain);
    if (!current) {
      journal::Debug(fmt::format("[DataMigrate] failed to get current data version: {}", current.error().Message()));
      return std::nullopt;
    }
    if (*current == vars::LatestDataVersion) {
      std::lock_guard lock(versionsMu_);
      dbVersions_[domain] = *current;
      return std::nullopt;
    }
    return *current;
  };
  if (!pending()) return;
  auto store = store_ ? store_ : settingsdb::Settings.Get();
  if (!store) return;
  auto [unlock, lockCtx, taken] = store->DistributedLock(root, "data_migrate");
  // Nothing is cached here, so a later Do tries again.
  if (!taken) return;
  // Read again under the lock: another node may have completed the run since the first read,
  // and its migrations must not run a second time.
  const auto current = pending();
  if (!current) {
    // Finish does not exist yet, so the lock is released by hand, and no closing line is written.
    if (unlock) unlock();
    return;
  }
  bool complete = false;
  // Holds references, so it sees the value of complete at the moment of return, whichever way the
  // task ends.
  struct Finish {
    const bool& complete;
    settingsdb::UnlockFunc& unlock;
    ~Finish() {
      journal::Debug(complete ? "[DataMigrate] migration process successfully complete"
                              : "[DataMigrate] migration process has interrupted");
      if (unlock) unlock();
    }
  } finish{complete, unlock};

  bool any = false;
  // With version 0 stored, upper_bound starts at key 1. With 2 stored and 1 the latest, it finds
  // nothing, any stays false and the run is reported as interrupted.
  for (auto it = dataMigrations().upper_bound(*current); it != dataMigrations().end(); ++it) {
    any = true;
    const int64_t version = it->first;
    journal::Debug(fmt::format("[DataMigrate] starting to migrate version [{}]", version));
    // Under the lock's context: a lease in doubt stops the repair at its next message.
    if (auto st = it->second(lockCtx, pools, domain, version); !st) {
      journal::Debug(fmt::format("[DataMigrate] failed to execute migration({}) : {}", version, st.error().Message()));
      return;
    }
    // Stored only after the migration succeeded, and after each one, so a later failure resumes
    // behind the last finished version.
    if (auto st = sql::SetDataVersion(root, pools, domain, version); !st) {
      journal::Debug(fmt::format("[DataMigrate] failed to set new data version: {}", st.error().Message()));
      return;
    }
    {
      std::lock_guard lock(versionsMu_);
      dbVersions_[domain] = version;
    }
    journal::Debug(fmt::format("[DataMigrate] version [{}] migrated", version));
  }
  complete = any;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::data_migrate
