// Process-wide memory of the per-mailbox migrations: which prefixes were brought up to date in
// this process (stateCache), and one mutex per prefix that serialises their migration (keyLock).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vesk::plugins::mailstorage::pgsql2::migrate {

// The prefixes whose per-mailbox migration succeeded in this process. Thread-safe.
class stateCache {
public:
  bool IsMigrated(std::string_view prefix) const;
  void SetMigrated(std::string_view prefix);
  // Forgets `prefix`, or every prefix when none is given.
  void DeleteMigrated(std::optional<std::string_view> prefix = std::nullopt);

private:
  mutable std::shared_mutex mx_;
  std::set<std::string, std::less<>> migrated_;
};

// One mutex per key, made on first use and kept for the life of the process. Thread-safe.
class keyLock {
public:
  // The key's mutex, locked; it is unlocked when the returned lock ends.
  std::unique_lock<std::mutex> Lock(std::string_view key);

private:
  std::mutex mx_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

// The process's state of the per-mailbox migrations and its per-prefix locks.
stateCache& migratedState();
keyLock& prefixMx();

}  // namespace vesk::plugins::mailstorage::pgsql2::migrate
