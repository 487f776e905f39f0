// The background data migrations of the PostgreSQL storage: the registry of migrations by data
// version, the per-domain migrator that brings a domain up to date after one of its mailboxes is
// opened, and migration 1, which rebuilds every stored ENVELOPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/maps/sync_map.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::plugins::mailstorage::pgsql2::data_migrate {

// One data migration, run for the registry key `version`.
using MigrationFunc = std::function<Status(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                           int64_t version)>;

// The registry: {1 → RepairEnvelope}. Its highest key equals vars::LatestDataVersion.
const std::map<int64_t, MigrationFunc>& dataMigrations();

// Migration 1: the stored ENVELOPE of every message below `version`, in "sh_fol" first and then in
// each registered mailbox of the domain (its tables brought to the current schema first), rebuilt
// from its payload and stored with `version`. A message without payload is skipped; one whose
// header cannot be read is skipped with a DEBUG line naming prefix and id; both keep their
// version. Stops with the context's error, traced, when `ctx` ends (checked per message).
Status RepairEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t version);
// The repair of one table set.
Status repairPrefixEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            int64_t version);

// Runs a domain's pending data migrations in the background, one task per domain at a time in the
// process and one migration at a time across nodes (the settings store's lock "data_migrate"); the
// domain's version is read again once the lock is taken, so a run another node completed
// meanwhile is not repeated.
// Thread-safe. Destroying it waits for its tasks, which end at their next message once the root
// context ends; `pools` must outlive it.
class Migrator {
public:
  // `wait`: how long a task waits before its first step (1 second; tests shorten it). `store`:
  // the settings store whose lock the tasks take; null (as the plug-in makes it): the active store
  // when each task takes it. Tests give two migrators two stores, as two nodes have.
  explicit Migrator(std::chrono::milliseconds wait = std::chrono::seconds(1),
                    std::shared_ptr<settingsdb::Plugin> store = nullptr);
  ~Migrator();
  Migrator(const Migrator&) = delete;
  Migrator& operator=(const Migrator&) = delete;

  // Decides at once and returns, always without an error: nothing when the domain is known to be
  // current or its task runs; otherwise starts the domain's task under the process root context
  // of `sessionCtx`.
  Status Do(const Context& sessionCtx, pool::Pool& pools, std::string_view domain);
  // Waits until every task started so far has ended (tests, shutdown).
  void Wait();

private:
  using Sem = std::binary_semaphore;
  void task(Context root, pool::Pool& pools, std::string domain, std::shared_ptr<Sem> mu);

  std::chrono::milliseconds wait_;
  std::shared_ptr<settingsdb::Plugin> store_;
  std::mutex versionsMu_;
  std::map<std::string, int64_t> dbVersions_;
  common::helpers::maps::SyncMap<std::string, std::shared_ptr<Sem>> locks_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::data_migrate
