#include "internal/plugins/mailstorage/maildir/numUidCache/num_uid_cache.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

namespace vesk::plugins::mailstorage::maildir::numUidCache {
namespace {

using common::sqlitedb::Tx;
using testfixture::Rows;

class NumUidCacheTest : public testfixture::IndexTest {
protected:
  // Validates the map as a folder does: rebuilt unless built for the current count and UIDNEXT.
  void validate(Conn& conn) {
    auto mc = msg::MsgCount(ctx, conn);
    auto un = uids::UidNext(ctx, conn);
    ASSERT_TRUE(mc && un);
    auto valid = IsNumUidMapCacheValid(ctx, conn, *mc, *un);
    ASSERT_TRUE(valid) << valid.error().Message();
    if (!*valid) {
      auto st = RebuildNumUidCache(ctx, conn);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }

  // In one read snapshot: when the map is valid for it, checks that its numbers are 1..n over the
  // message rows in UID order, and returns true; false for a map another connection made stale.
  bool checkMap(Conn& conn) {
    auto snapshot = Tx::Savepoint(ctx, conn);
    EXPECT_TRUE(snapshot);
    const Rows info = rows(conn, "select uid from info order by uid");
    const auto un = uids::UidNext(ctx, conn);
    const bool valid = IsNumUidMapCacheValid(ctx, conn, info.size(), un.value()).value();
    if (!valid) return false;
    Rows want;
    for (size_t i = 0; i < info.size(); ++i) want.push_back({std::to_string(i + 1), info[i][0]});
    EXPECT_EQ(rows(conn, "select num, uid from num_uid_map order by num, uid"), want);
    return true;
  }
};

TEST_F(NumUidCacheTest, RebuildNumbersRowsInUidOrderWithoutGaps) {
  Conn conn = open();
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(info::AddInfo(ctx, conn, fmt::format("{}.0-m", i), i, 1));
  for (const auto* mid : {"1.0-m", "3.0-m", "4.0-m"}) ASSERT_TRUE(info::DelInfo(ctx, conn, mid));
  EXPECT_EQ(IsNumUidMapCacheValid(ctx, conn, 3, 7), false);
  ASSERT_TRUE(RebuildNumUidCache(ctx, conn));
  EXPECT_EQ(rows(conn, "select num, uid from num_uid_map order by num"), (Rows{{"1", "2"}, {"2", "5"}, {"3", "6"}}));
  EXPECT_EQ(rows(conn, "select msg_count, uid_next from num_uid_status_cache"), (Rows{{"3", "7"}}));
  EXPECT_EQ(IsNumUidMapCacheValid(ctx, conn, 3, 7), true);
  ASSERT_TRUE(RebuildNumUidCache(ctx, conn));  // valid already: unchanged
  EXPECT_EQ(rows(conn, "select count(*) from num_uid_map"), (Rows{{"3"}}));
  expectSound(conn);

  // Not inside another transaction: the rebuild needs a write transaction of its own.
  auto outer = Tx::Savepoint(ctx, conn);
  ASSERT_TRUE(outer);
  EXPECT_FALSE(RebuildNumUidCache(ctx, conn));
}

// Eight connections validate and rebuild one map while a ninth adds and deletes messages: every
// map that is valid for the snapshot it is read in numbers the rows 1..n in UID order, once each.
TEST_F(NumUidCacheTest, ConcurrentRebuildsNeverInterleave) {
  { Conn first = open(); }
  std::atomic<bool> writing = true;
  std::atomic<int> validReads = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Conn conn = open();
      while (writing) {
        validate(conn);
        if (checkMap(conn)) ++validReads;
      }
      validate(conn);
      EXPECT_TRUE(checkMap(conn));
    });
  }
  {
    Conn conn = open();
    std::mt19937 rnd(42);
    // 300 changes at full speed; on a loaded machine the readers may not have found one valid
    // map by then, so the writer goes on, pausing between changes, until one has (or 3,000).
    for (int i = 1; i <= 300 || (validReads == 0 && i <= 3000); ++i) {
      ASSERT_TRUE(info::AddInfo(ctx, conn, fmt::format("{}.0-m", i), i, 1));
      if (rnd() % 3 == 0) {
        ASSERT_TRUE(info::DelInfo(ctx, conn, fmt::format("{}.0-m", 1 + rnd() % i)));
      }
      if (i > 300) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writing = false;
  }
  threads.clear();
  EXPECT_GT(validReads.load(), 0);
  Conn conn = open();
  expectSound(conn);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::numUidCache
