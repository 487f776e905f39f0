/*
 * Runs a function on a worker thread that sleeps until the next due time or a stop request, which
 * the destructor and the ended context both make through the thread's one stop state.
 */
#include "internal/plugins/settingsdb/sqlite/purge_job.hpp"

namespace vesk::plugins::settingsdb::sqlite {

PurgeJob::PurgeJob(Context ctx, std::chrono::milliseconds interval, std::function<void(const Context&)> run) {
  thread_ = std::jthread([this, ctx, interval, run = std::move(run)](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + interval;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate is always false, so a spurious wake-up cannot start a run early.
        cv_.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      run(ctx);
      // With a 10 ms interval and a run ending 25 ms after its due time, next moves on by 30 ms:
      // missed runs are dropped and later ones keep to the original grid.
      const auto now = Clock::now();
      while (next <= now) next += interval;
    }
  });
  // Registered after the thread exists: a context that has ended already stops it at once.
  onDone_ = ctx.OnDone([stop = thread_.get_stop_source()]() mutable { stop.request_stop(); });
}

PurgeJob::~PurgeJob() {
  onDone_ = Context::Registration();
  thread_.request_stop();
  thread_.join();
}

}  // namespace vesk::plugins::settingsdb::sqlite
