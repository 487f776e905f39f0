// Cluster-wide named locks on PostgreSQL: leases on rows of the table "states", taken when no
// row exists or its time is more than 5 s old (the database's times), and kept by a refresh every
// second. The holder works under the lock's context, which ends at once when a refresh fails and
// when no refresh has succeeded within 4 s of the start of the last successful one: always before
// the lease can lapse and another node take it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::settingsdb::pgsql::locks {

// A lease lapses when more than this has passed since its last take or refresh.
inline constexpr std::chrono::seconds leaseLapse{5};
// How often a held lease is refreshed, and how often WaitDistributedLock tries.
inline constexpr std::chrono::seconds refreshEvery{1};
// A holder's context ends when no refresh has succeeded within this of the start of the last
// successful one (or of the take).
inline constexpr std::chrono::seconds refreshDeadline{4};

// Decides from the row as read (none when absent) whether to write it.
using NeedSet = std::function<bool(const std::optional<types::State>& state)>;

// In one transaction: reads the row `name` of "states" with its row lock (and the database's
// now() as "now_ts"), asks `needSet`, and when it answers true writes ts = now() and data (NULL
// when absent), inserting the row when there was none. Returns the row as read.
Result<std::optional<types::State>> GetOrSetState(const Context& ctx, common::pgdb::Pool& pool,
                                                  std::string_view name,
                                                  const std::optional<std::string>& data,
                                                  const NeedSet& needSet);

// One attempt to take the lease of `label`; true when taken. A database error is a DEBUG line
// and false.
bool canProcess(const Context& ctx, common::pgdb::Pool& pool, std::string_view label);

// The held leases of one store, each kept by a refresh thread that this object owns: the
// destructor ends them all and waits for their threads. Thread-safe.
class Leases {
public:
  // The pool a refresh runs on: the store's current one, which a reconnect may replace.
  using PoolSource = std::function<std::shared_ptr<common::pgdb::Pool>()>;

  explicit Leases(PoolSource pool);
  ~Leases();
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // Keeps the lease of `label`, taken by an attempt that started at `takenAt`, under a new child
  // of `ctx`: returns its unlock function and that child, the lock's context.
  std::pair<UnlockFunc, Context> Hold(const Context& ctx, std::string label,
                                      std::chrono::steady_clock::time_point takenAt);

private:
  void loopKeepAlive(const Context& lockCtx, const CancelFunc& release, const std::string& label,
                     std::chrono::steady_clock::time_point lastStart);

  struct lease {
    CancelFunc release;
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread refresh;
  };

  const PoolSource pool_;
  std::mutex mu_;  // guards leases_
  std::list<lease> leases_;
};

}  // namespace vesk::plugins::settingsdb::pgsql::locks
