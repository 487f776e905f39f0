/*
 * Keeps the process's migration marks behind a shared mutex, so lookups can run side by side while
 * changes run alone, and hands out one mutex per prefix. Both objects are function-local statics,
 * built on first use.
 */
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"

namespace vesk::plugins::mailstorage::pgsql2::migrate {

bool stateCache::IsMigrated(std::string_view prefix) const {
  std::shared_lock lock(mx_);
  return migrated_.contains(prefix);
}

void stateCache::SetMigrated(std::string_view prefix) {
  std::unique_lock lock(mx_);
  migrated_.emplace(prefix);
}

void stateCache::DeleteMigrated(std::optional<std::string_view> prefix) {
  std::unique_lock lock(mx_);
  if (!prefix) {
    migrated_.clear();
    return;
  }
  if (auto it = migrated_.find(*prefix); it != migrated_.end()) migrated_.erase(it);
}

std::unique_lock<std::mutex> keyLock::Lock(std::string_view key) {
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(mx_);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  // Locked only after mx_ is released, so waiting for one key holds up no other. The pointer stays
  // good because entries are never erased.
  return std::unique_lock(*m);
}

stateCache& migratedState() {
  static stateCache state;
  return state;
}

keyLock& prefixMx() {
  static keyLock locks;
  return locks;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::migrate
