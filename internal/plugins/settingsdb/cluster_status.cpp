#include "internal/plugins/settingsdb/cluster_status.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/normalize.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::settingsdb {

namespace trace = common::trace;

namespace {

struct Cache {
  std::shared_mutex clusterStatusMx;
  ClusterStatusData clusterStatus;
};

// Never destroyed: a background task may mark or unmark a mailbox while the process exits.
Cache& cache() {
  static auto* const c = std::make_unique<Cache>().release();
  return *c;
}

// The domain of an address: trimmed and lower-cased, the text between the first "@" and any
// second one; empty without an "@".
std::string DomainOf(std::string_view address) {
  const std::string a = ToLower(TrimSpace(address));
  const size_t at = a.find('@');
  if (at == std::string::npos) return "";
  const size_t end = a.find('@', at + 1);
  return a.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Whether the domain has a rename entry that is still running. Callers hold the lock.
bool checkDomainRenamingInMap(const std::string& domain) {
  const auto& domains = cache().clusterStatus.RenamingProcesses.Domains;
  const auto it = domains.find(domain);
  return it != domains.end() && it->second.Error.empty();
}

// Refreshes the cache, then applies `change` to the users set under the write lock; `change`
// returns false when the set already is as asked, and then nothing is written. A failed refresh
// is traced for the caller at `loc`.
template <typename Change>
Status ChangeMailboxRename(const Context& ctx, Change change,
                           std::source_location loc = std::source_location::current()) {
  if (auto s = RefreshClusterStatus(ctx); !s) return Fail(trace::Trace(s.error(), loc));
  Cache& c = cache();
  std::unique_lock lock(c.clusterStatusMx);
  if (!change(c.clusterStatus.RenamingProcesses.Users)) return {};
  const auto store = Settings.Get();
  if (!store) return {};
  return store->SetRenamingProcesses(ctx, c.clusterStatus.RenamingProcesses);
}

}  // namespace

Status RefreshClusterStatus(const Context& ctx) {
  const auto store = Settings.Get();
  if (!store) return {};
  Cache& c = cache();
  std::unique_lock lock(c.clusterStatusMx);
  auto status = store->GetClusterStatus(ctx);
  if (!status) return Fail(trace::Trace(status.error()));
  c.clusterStatus = std::move(*status);
  return {};
}

Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain) {
  if (const auto store = Settings.Get()) return store->SetMultiStorageResetTime(ctx, domain);
  Cache& c = cache();
  std::unique_lock lock(c.clusterStatusMx);
  c.clusterStatus.DomainMultiStorageResetTime[std::string(domain)] = Now();
  return {};
}

Status AddMailboxRename(const Context& ctx, std::string_view address) {
  return ChangeMailboxRename(ctx, [lower = ToLower(address)](std::set<std::string>& users) {
    return users.insert(lower).second;
  });
}

Status RemoveMailboxRename(const Context& ctx, std::string_view address) {
  return ChangeMailboxRename(ctx, [lower = ToLower(address)](std::set<std::string>& users) {
    return users.erase(lower) > 0;
  });
}

bool IsMailboxRenaming(std::string_view address) {
  if (address.empty()) return false;
  Cache& c = cache();
  std::shared_lock lock(c.clusterStatusMx);
  if (c.clusterStatus.RenamingProcesses.Users.contains(ToLower(address))) return true;
  return checkDomainRenamingInMap(DomainOf(address));
}

ClusterStatusData CachedClusterStatus() {
  Cache& c = cache();
  std::shared_lock lock(c.clusterStatusMx);
  return c.clusterStatus;
}

}  // namespace vesk::plugins::settingsdb
