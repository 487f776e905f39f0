// The rendered conditions run on real databases: SQLite in memory and the throwaway PostgreSQL
// server, over a table of messages, for sets of any size.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::imap::seqset {
namespace {

namespace sqlitedb = common::sqlitedb;

// Messages numbered 1..kMessages; the UID of message n is 8n, so UIDs are sparse.
constexpr uint64_t kMessages = 250'000;

// A set of `count` ranges "a:b": every other number for the first half of the folder, each as a
// range of one ("1:1,3:3,..."), then wide ranges past the largest number.
std::string rangesText(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ',';
    text += fmt::format("{0}:{0}", 2 * i + 1);
  }
  return text;
}

struct SizeCase {
  std::string name;
  std::string text;
  bool uid;
  uint64_t wantCount;  // messages the set names
  uint64_t wantSum;    // sum of their sequence numbers
};

std::vector<SizeCase> sizeCases() {
  // n ranges "2i+1:2i+1" name the odd numbers 1..2n-1: n messages, sum n^2.
  std::vector<SizeCase> cases;
  for (size_t n : {size_t{1}, size_t{996}, size_t{997}, size_t{100'000}}) {
    cases.push_back({fmt::format("{} ranges", n), rangesText(n), false, n, uint64_t{n} * n});
  }
  // Wide ranges stay ranges: 1,000 ranges of 100 messages each, 100 apart; UID form of the same.
  std::string wide, wideUid;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    const uint64_t lo = i * 200 + 1, hi = lo + 99;
    wide += fmt::format("{}{}:{}", i ? "," : "", hi, lo);
    wideUid += fmt::format("{}{}:{}", i ? "," : "", 8 * lo, 8 * hi);
    sum += (lo + hi) * 100 / 2;
  }
  cases.push_back({"1000 wide ranges", wide, false, 100'000, sum});
  cases.push_back({"1000 wide UID ranges", wideUid, true, 100'000, sum});
  cases.push_back({"mixed", "7,1:3,*,5:2,250001:*,0", false, 7, 1 + 2 + 3 + 4 + 5 + 7 + kMessages});
  // More numbers than are turned into a list: the widest ranges are tested as ranges.
  cases.push_back({"wider than the list", "1:*,7", true, kMessages, kMessages * (kMessages + 1) / 2});
  cases.push_back({"above the largest number", "300000:400000", false, 0, 0});
  return cases;
}

class SeqSetSqlTest : public ::testing::Test {
protected:
  Context ctx = Context::Background();
};

TEST_F(SeqSetSqlTest, SetsOfAnySizeOnSQLite) {
  auto conn = sqlitedb::Conn::OpenURI("file::memory:");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(conn->ExecScript(ctx, fmt::format(
                                        "create table c (num integer primary key, uid integer not null unique);"
                                        "with recursive n(x) as (select 1 union all select x + 1 from n where x < {}) "
                                        "insert into c select x, 8 * x from n;",
                                        kMessages)));
  for (const auto& c : sizeCases()) {
    SCOPED_TRACE(c.name);
    const auto gen = NewConditionGenerator(ctx, c.text, c.uid ? 8 * kMessages : kMessages, c.uid);
    const auto cond = gen.Condition("c");
    ASSERT_NE(cond, EmptyCondition);
    sqlitedb::Args args;
    for (const auto& a : gen.Args()) args.emplace_back(a);
    int64_t count = -1, sum = -1;
    const auto start = std::chrono::steady_clock::now();
    auto st = conn->Exec(ctx, fmt::format("select count(*), coalesce(sum(c.num), 0) from c where {}", cond), args,
                         [&](const sqlitedb::Stmt& s) -> Status {
                           count = *s.At<int64_t>(0);
                           sum = *s.At<int64_t>(1);
                           return {};
                         });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(count, static_cast<int64_t>(c.wantCount));
    EXPECT_EQ(sum, static_cast<int64_t>(c.wantSum));
    // Linear in the set and the folder: a fraction of a second alone; the bound only catches a
    // condition that tests every range against every row (minutes), also on a loaded machine
    // or under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  }
}

class SeqSetPgTest : public testsupport::pgtest::PoolTest {};

TEST_F(SeqSetPgTest, SetsOfAnySizeOnPostgreSQL) {
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->ExecScript(
      ctx, fmt::format("create table m (num bigint primary key, uid bigint not null unique);"
                       "insert into m select x, 8 * x from generate_series(1, {}) x;",
                       kMessages)));
  for (const auto& c : sizeCases()) {
    SCOPED_TRACE(c.name);
    const auto gen = NewConditionGenerator(ctx, c.text, c.uid ? 8 * kMessages : kMessages, c.uid);
    // Placeholders after one of the caller's own: the numbering starts where the caller says.
    const auto cond = gen.PgCondition("m", 2);
    common::pgdb::Params params{"0"};
    for (const auto& a : gen.PgArgs()) params.emplace_back(a);
    const auto start = std::chrono::steady_clock::now();
    auto rows = (*conn)->Query(
        ctx, fmt::format("select count(*)::text, coalesce(sum(m.num), 0)::text from m where m.num > $1::bigint and {}", cond),
        params);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->Size(), 1u);
    EXPECT_EQ(*(*rows)[0].At<std::string>(0), std::to_string(c.wantCount));
    EXPECT_EQ(*(*rows)[0].At<std::string>(1), std::to_string(c.wantSum));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::seqset
