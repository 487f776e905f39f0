// A pool owner that mends its pool: before use it pings, and when the server stopped answering it
// replaces the pool, at most once per cool-down while the server stays away. Every PostgreSQL
// plug-in keeps its pools in one of these.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/config.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::common::pgdb {

// A reconnect was needed within the cool-down after a failed one
// ("previous reconnect attempt failed. waiting reconnect timeout").
extern const Error ErrReconnectWait;
// The handle has no configuration: never opened, or reset ("database is not open").
extern const Error ErrNotOpen;

// How long after a failed reconnect no new attempt is made.
inline constexpr std::chrono::seconds kReconnectAfter{5};

// How long after the pool last answered Run trusts it without a ping.
inline constexpr std::chrono::milliseconds kTrustRecent{1000};

// How a ReconnectingPool mends its pool.
struct ReconnectOptions {
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // Runs on every pool the handle makes in Open or a reconnect (schema migrations); its failure
  // fails that Open or reconnect, and the pool stays in place.
  using OnNewPool = std::function<Status(const Context& ctx, Pool& pool)>;
  // The configuration of a reconnect, for owners whose settings may change meanwhile; its failure
  // fails the reconnect.
  using Reconfigure = std::function<Result<PoolConfig>(const Context& ctx)>;

  OnNewPool onNewPool{};
  // Asked at every reconnect, whose configuration it then also keeps; null: the configuration of
  // the last Open.
  Reconfigure reconfigure{};
  // The clock of the cool-down; null: the steady clock. Tests move one by hand.
  SteadyNow now{};
  // What Get answers while there is no configuration; null: ErrNotOpen.
  Error notOpen{};
};

class ReconnectingPool {
public:
  using Options = ReconnectOptions;

  explicit ReconnectingPool(Options opts = {});
  // Closes the current pool.
  ~ReconnectingPool();
  ReconnectingPool(const ReconnectingPool&) = delete;
  ReconnectingPool& operator=(const ReconnectingPool&) = delete;

  // Takes `cfg` as the configuration, makes a new pool from it (dialling nothing), installs it in
  // place of the previous one, which is closed, clears the failed-reconnect mark, and runs
  // onNewPool. A pool that cannot be made leaves none (the next Get tries again); a failing
  // onNewPool leaves the new pool in place. Either failure is returned.
  Status Open(const Context& ctx, PoolConfig cfg);

  // A pool that answered a ping. With no pool but a configuration, the pool is made first. When
  // the ping fails:
  // - because `ctx` was cancelled or its deadline (or the dial's time-out) passed: that error,
  //   with nothing else done;
  // - otherwise, under the reconnect lock: within kReconnectAfter of a failed reconnect,
  //   ErrReconnectWait (traced); else a reconnect: the current pool is pinged again (another
  //   caller may have mended it meanwhile) and, when that fails too, closed and replaced by a new
  //   one, which is pinged and given to onNewPool. A failed reconnect marks the time; a
  //   successful one clears the mark.
  // Without a configuration: the notOpen error.
  Result<std::shared_ptr<Pool>> Get(const Context& ctx);

  // Runs `fn` on a working pool as one use of the database. When the pool answered (a ping or a
  // Run) within kTrustRecent, no ping is sent first, and `fn` may take connections with
  // Pool::Acquire(ctx, kTrustRecent); should `fn` then fail with a connection error
  // (IsConnectionError), the pool is checked and mended as Get does, and `fn` runs once more.
  // Otherwise Get comes first. So `fn` must be safe to run again after such a failure.
  Status Run(const Context& ctx, const std::function<Status(Pool&)>& fn);

  // The current pool without a ping; null when there is none. Readers hold it without a lock
  // while a reconnect may swap in another; a replaced pool is closed, so work on it then fails.
  std::shared_ptr<Pool> Current() const;
  // Closes the current pool but keeps it and the configuration: the next Get finds it closed and
  // reconnects.
  void Close();
  // Closes the current pool and forgets it and the configuration: Get answers notOpen until the
  // next Open.
  void Reset();
  // Whether the last reconnect attempt failed.
  bool BadConnection() const;

private:
  std::shared_ptr<Pool> swap(std::shared_ptr<Pool> pool);
  std::chrono::steady_clock::time_point now() const;
  // Runs under reconnectMu_.
  Result<std::shared_ptr<Pool>> reconnect(const Context& ctx);

  // Steady-clock nanoseconds (of now()) when the current pool last answered; 0: not since it was
  // installed.
  int64_t nowNanos() const;
  void markAnswered();
  bool answeredRecently() const;

  const Options opts_;
  std::atomic<int64_t> answeredAt_{0};

  mutable std::mutex poolMu_;  // guards pool_ only, never held across database work
  std::shared_ptr<Pool> pool_;

  // Serialises making and replacing pools; guards the fields below.
  mutable std::mutex reconnectMu_;
  std::optional<PoolConfig> cfg_;
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_{};
};

// Makes a new pool from `cfg` as a shared handle.
Result<std::shared_ptr<Pool>> NewSharedPool(PoolConfig cfg);

}  // namespace vesk::common::pgdb
