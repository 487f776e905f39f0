// Ids of moderated-message senders: Unix nanoseconds that never repeat within the process.
#include "internal/plugins/smtpqueue/moderated_ids.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::plugins::smtpqueue {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ModeratedMsgIDTest, UnixNanosecondsNeverRepeatedAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  const int64_t before = NowNanos();
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NewModeratedMsgID());
      });
    }
  }
  const int64_t after = NowNanos();
  std::set<int64_t> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "rising per thread";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_GE(*all.begin(), before);
  // Ids run ahead of the clock only by the number handed out within one clock step.
  EXPECT_LE(*all.rbegin(), after + kThreads * kEach);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue
