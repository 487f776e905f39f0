// A job that runs a function at a fixed interval on a thread of its own, the first run one
// interval after the start, until it is destroyed or its context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/common/context/context.hpp"

namespace vesk::plugins::settingsdb::sqlite {

class PurgeJob {
public:
  // Starts the job. A run never overlaps the previous one: runs that fall due while one is still
  // going are skipped, and the job waits for its next interval.
  PurgeJob(Context ctx, std::chrono::milliseconds interval, std::function<void(const Context&)> run);
  // Stops the job, waiting for a run in progress to end.
  ~PurgeJob();
  PurgeJob(const PurgeJob&) = delete;
  PurgeJob& operator=(const PurgeJob&) = delete;

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
  Context::Registration onDone_;  // stops the job when its context ends
};

}  // namespace vesk::plugins::settingsdb::sqlite
