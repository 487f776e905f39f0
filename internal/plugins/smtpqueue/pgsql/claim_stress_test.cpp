// Claims racing on one database: two queue objects (two nodes), eight threads each, claim 20,000
// due items until all are handed out; no item may go to two claims. Claims made stale by SQL are
// released by FinishProcess and the items are handed out exactly once more.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/smtpqueue/pgsql/queue_fixture_test.hpp"

namespace vesk::plugins::smtpqueue::pgsql::fixture {
namespace {

constexpr int kItems = 20000;
constexpr int kThreadsPerNode = 8;
constexpr int kRuns = 5;
// Each claim scans and sorts every due item (the claim statement has no index to use), so claims
// of 100 keep the test's time in bounds while every claim still races fifteen others.
constexpr int64_t kClaimSize = 100;
// For one pass over all items: it only ends a claim loop that stopped making progress, so it
// leaves room for a loaded machine (a pass takes about 14 s at a load of 14, yet once took over
// 120 s in a full suite run beside other work).
constexpr auto kDeadline = std::chrono::seconds(600);

class PgsqlClaimStressTest : public QueueTest {
protected:
  // Every id handed out by claims of `nodes` running at once, until kItems ids came out, a claim
  // failed or the deadline passed.
  Strings ClaimAll(const std::vector<pgsqlQ*>& nodes) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<int> handedOut{0};
    std::mutex mu;
    Strings all;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> threads;
      for (pgsqlQ* node : nodes) {
        for (int t = 0; t < kThreadsPerNode; ++t) {
          threads.emplace_back([&, node] {
            Strings mine;
            while (handedOut.load() < kItems && std::chrono::steady_clock::now() < deadline) {
              auto items = node->GetQueueItems(ctx);
              if (!items) {
                std::lock_guard lock(mu);
                failures.push_back(items.error().Message());
                break;
              }
              for (const auto& item : *items) mine.push_back(item.QId);
              handedOut += static_cast<int>(items->size());
            }
            std::lock_guard lock(mu);
            all.insert(all.end(), mine.begin(), mine.end());
          });
        }
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "claims did not finish in time";
    return all;
  }

  // No id twice, and every item once.
  void ExpectEveryItemOnce(const Strings& handed) {
    const std::set<std::string> unique(handed.begin(), handed.end());
    EXPECT_EQ(handed.size(), unique.size()) << handed.size() - unique.size() << " handed out twice";
    size_t missing = 0;
    for (const auto& id : Sql("select id from smtp_queue")) missing += unique.count(id) == 0;
    EXPECT_EQ(missing, 0u) << "items never handed out";
    EXPECT_EQ(unique.size(), size_t{kItems}) << "ids handed out that are not queued";
  }
};

TEST_F(PgsqlClaimStressTest, TwoNodesHandOutEveryItemExactlyOnce) {
  params.MaxConn = kThreadsPerNode + 2;
  params.MaxQueueItems = kClaimSize;
  ASSERT_TRUE(q.SetSettings(ctx, "", params));
  ASSERT_TRUE(q.Open(ctx));
  auto other = OpenAnother(kThreadsPerNode + 2);
  const std::vector<pgsqlQ*> nodes{&q, other.get()};

  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    Exec("delete from in_progress");
    Exec("delete from smtp_queue");
    Plant(kItems);

    ExpectEveryItemOnce(ClaimAll(nodes));
    EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{std::to_string(kItems)});
    EXPECT_TRUE(Claim().empty());

    Exec("update in_progress set created_at = created_at - 301");
    ASSERT_TRUE(other->FinishProcess(ctx));
    EXPECT_EQ(Sql("select count(*) from in_progress"), Strings{"0"});
    ExpectEveryItemOnce(ClaimAll(nodes));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql::fixture
