/*
 * Hands out ids from one process-wide atomic value that moves with the clock but never backwards.
 */
#include "internal/plugins/smtpqueue/moderated_ids.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace vesk::plugins::smtpqueue {

namespace {
std::atomic<int64_t> lastModeratedMsgID{0};
}  // namespace

int64_t NewModeratedMsgID() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastModeratedMsgID.load();
  int64_t next = 0;
  // A failed exchange puts the current value into last; with last 500 and now 400, next is 501.
  do {
    next = std::max(now, last + 1);
  } while (!lastModeratedMsgID.compare_exchange_weak(last, next));
  return next;
}

}  // namespace vesk::plugins::smtpqueue
