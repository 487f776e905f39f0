// The plug-in object's move of a mailbox to another storage database of its domain (two phases,
// a background task with a progress record and the address's move mark), and the domain's
// storage connections and access keys.

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/cluster_status.hpp"
#include "internal/plugins/settingsdb/task_progress.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace jobtasks = common::helpers::jobtasks;
namespace trace = common::trace;

namespace {

// The key of the progress record of the address's move.
std::string changeStorageKey(std::string_view domain, std::string_view address) {
  return fmt::format("{}|{}|ChangeStorageInfo|{}", sdbPluginRoot, domain, address);
}

}  // namespace

void pgStorage::endMoves() {
  // The moves use the pools: their tasks end (their context ends) and are joined here.
  std::map<std::string, std::unique_ptr<jobtasks::TaskSet>, std::less<>> moves;
  {
    std::lock_guard lock(changeMx_);
    moves.swap(changeTasks_);
  }
}

Status pgStorage::PrepareChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                                       std::string_view newAccessKey) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  (*pools)->ResetCache(domain);
  auto target = (*pools)->GetByAccessKey(ctx, domain, newAccessKey);
  if (!target) return Fail(trace::Trace(target.error()));
  const std::string prefix = tools::GetPrefix(address);
  auto current = (*pools)->GetOrCreate(ctx, domain, prefix, address);
  if (!current) return Fail(trace::Trace(current.error()));
  // Before anything is dropped on the target: the target must not be where the mailbox lies.
  if (sql::SameStorage(*current->pool, **target)) return Fail(trace::Trace(sql::ErrSameConn));

  inboxDefaultsCache_.Delete(prefix);
  migrate::migratedState().DeleteMigrated(prefix);
  if (auto st = PrepareInbox(ctx, domain, address); !st) return Fail(trace::Trace(st.error()));
  if (auto st = migrate::MboxUnMigrate(ctx, **target, prefix); !st) return Fail(trace::Trace(st.error()));
  if (auto st = boxes::PrepareInbox(ctx, **target, domain, prefix); !st) return Fail(trace::Trace(st.error()));
  const auto progress = settingsdb::PrepareTaskWithProgress(changeStorageKey(domain, address));
  if (auto st = progress(ctx, 0, ""); !st) return Fail(trace::Trace(st.error()));
  if (auto st = settingsdb::AddMailboxRename(ctx, address); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status pgStorage::StartChangeStorage(const Context& ctx, std::string_view domain, std::string_view address,
                                     std::string_view newAccessKey, bool dropOnError) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  (*pools)->ResetCache(domain);
  const std::string prefix = tools::GetPrefix(address);
  inboxDefaultsCache_.Delete(prefix);
  migrate::migratedState().DeleteMigrated(prefix);

  const std::string key = changeStorageKey(domain, address);
  auto progress = settingsdb::PrepareTaskWithProgress(key);
  auto task = [pools = *pools, domain = std::string(domain), email = std::string(address), prefix,
               newKey = std::string(newAccessKey), dropOnError, progress](const Context& taskCtx) -> Status {
    Status st = sql::ChangeStorage(taskCtx, *pools, domain, prefix, newKey, progress);
    if (st) {
      // This process finds the mailbox on its new storage from now on.
      pools->ResetCache(domain);
      if (auto s = settingsdb::SetMultiStorageResetTime(taskCtx, domain); !s) st = Fail(trace::Trace(s.error()));
    }
    if (st || dropOnError) {
      if (auto s = settingsdb::RemoveMailboxRename(taskCtx, email); !s) {
        common::journal::Debug(trace::Trace(s.error()));
      }
    }
    return st;
  };

  std::lock_guard lock(changeMx_);
  // Sets whose move has ended are joined and forgotten.
  std::erase_if(changeTasks_, [&](const auto& entry) {
    return entry.first != key && !entry.second->Running(entry.first);
  });
  auto& moves = changeTasks_[key];
  // Two copies of one mailbox at once would each drop what the other wrote.
  if (moves && moves->Running(key)) return Fail(trace::Error("the mailbox is being moved already"));
  moves = std::make_unique<jobtasks::TaskSet>(ctx);
  if (auto st = settingsdb::StartTaskWithProgress(*moves, key, std::move(task), std::move(progress)); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<settingsdb::TaskWithProgressInfo> pgStorage::GetChangeStorageInfo(const Context& ctx, std::string_view domain,
                                                                         std::string_view address) {
  return traced(settingsdb::GetTaskWithProgressInfo(ctx, changeStorageKey(domain, address)));
}

Status pgStorage::DropChangeStorage(const Context& ctx, std::string_view domain, std::string_view address) {
  const auto progress = settingsdb::PrepareTaskWithProgress(changeStorageKey(domain, address));
  if (auto st = progress(ctx, 0, "Stopped on demand"); !st) return Fail(trace::Trace(st.error()));
  return {};
}

void pgStorage::ResetStorageConns(std::string_view domain) {
  if (pools_) pools_->Reset(domain);
  migrate::migratedState().DeleteMigrated();
}

Status pgStorage::ChangeMultiStorageAccessKey(const Context& ctx, std::string_view domain, std::string_view oldKey,
                                              std::string_view newKey) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::ChangeAccessKey(ctx, **pools, domain, oldKey, newKey); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2
