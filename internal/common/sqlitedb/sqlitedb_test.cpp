/*
 * Tests URIs, connections, cached statements, transactions and the pool against real SQLite files.
 * Each test gets its own temporary directory and opens its databases there, mostly through the
 * fixture's helpers. Blocking behaviour is provoked with a second connection, a second thread or a
 * short deadline, and judged by the error returned and, in places, by the time taken. Scopes
 * inside the tests matter, since leaving one rolls back a transaction, returns a connection or
 * gives back a statement.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/sqlitedb/errors.hpp"
#include "internal/common/sqlitedb/pool.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"

namespace vesk::common::sqlitedb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SQLiteTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep test runs going on at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / fmt::format("vesk-sqlitedb-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Conn open(const fs::path& path) {
    auto conn = Conn::OpenURI(FileURI(path.string()).value());
    EXPECT_TRUE(conn) << conn.error().Message();
    return std::move(*conn);
  }

  // Counts the rows of a table. The name is formatted into the text because SQL parameters cannot
  // stand for identifiers, and -1 remains if the callback never ran, so that case cannot pass for
  // an empty table.
  int64_t count(Conn& conn, std::string_view table) {
    int64_t n = -1;
    auto st = conn.Exec(ctx, fmt::format("SELECT count(*) AS n FROM {}", table), {}, [&](const Stmt& s) -> Status {
      n = s.Get<int64_t>("n").value();
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }

  fs::path dir;
  Context ctx = Context::Background();
};

TEST_F(SQLiteTest, FileURIEscapesWhatURIsWouldReadOtherwise) {
  struct Case {
    std::string_view path, query, want;
  };
  const Case cases[] = {
      {"/data/settingsdb.sqlite3", "", "file:///data/settingsdb.sqlite3"},
      {"/a?b#c%d e/x.db", "mode=ro", "file:///a%3Fb%23c%25d%20e/x.db?mode=ro"},
      {"rel/dir/x.db", "", "file:rel/dir/x.db"},
      {"//host/x.db", "", "file:////host/x.db"},
      {"/ü", "", "file:///%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURI(c.path, c.query).value(), c.want) << c.path;
  // The explicit length of 4 keeps the NUL and the "b" in the view; built from the bare literal it
  // would end after "/a".
  EXPECT_FALSE(FileURI(std::string_view("/a\0b", 4)));
}

// Each name would lead to another file if its special characters were taken as URI syntax:
// "e%41f.db", for one, would decode to "eAf.db". The inner scope closes the first connection, so
// the count afterwards reads what reached the file.
TEST_F(SQLiteTest, OddPathsOpenTheFileNamed) {
  for (const std::string name : {"a?b.db", "c#d.db", "e%41f.db", "g h.db", "mode=ro?.db"}) {
    const fs::path sub = dir / ("in ?#% dir");
    fs::create_directories(sub);
    {
      Conn conn = open(sub / name);
      ASSERT_TRUE(conn.ExecScript(ctx, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    }
    EXPECT_TRUE(fs::exists(sub / name)) << name;
    const std::string pragmas[] = {"journal_mode=WAL", "foreign_keys=1", "synchronous=0"};
    auto again = Conn::OpenPath((sub / name).string(), pragmas);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(count(*again, "t"), 1) << name;
    std::string mode;
    int64_t fk = -1;
    ASSERT_TRUE(again->Exec(ctx, "PRAGMA journal_mode", {}, [&](const Stmt& s) -> Status {
      mode = s.At<std::string>(0).value();
      return {};
    }));
    ASSERT_TRUE(again->Exec(ctx, "PRAGMA foreign_keys", {}, [&](const Stmt& s) -> Status {
      fk = s.At<int64_t>(0).value();
      return {};
    }));
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(fk, 1);
  }
  // Only the named files were made.
  size_t files = 0;
  // Side files of write-ahead-log mode are not counted, since "g h.db-wal" has the extension
  // ".db-wal". That leaves one file for each of the five names.
  for (const auto& e : fs::directory_iterator(dir / "in ?#% dir")) files += e.path().extension() == ".db";
  EXPECT_EQ(files, 5u);
}

TEST_F(SQLiteTest, BoundValuesAndColumnReads) {
  Conn conn = open(dir / "v.db");
  ASSERT_TRUE(conn.ExecScript(ctx, "CREATE TABLE v (i INTEGER, f REAL, t TEXT, b BLOB, n INTEGER)"));
  // The lengths are given because both literals hold a NUL byte. The quotes in the text would also
  // break the statement if the value were pasted into the SQL instead of bound.
  const std::string text("nul\0inside 'q'", 14);
  const std::string bytes("\x00\xff\x01", 3);
  auto st = conn.Exec(ctx, "INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                      {std::numeric_limits<int64_t>::min(), 0.1, text, Blob{bytes}, std::optional<int64_t>()});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(conn.Changes(), 1);
  EXPECT_EQ(conn.LastInsertRowID(), 1);
  int rows = 0;
  st = conn.Exec(ctx, "SELECT i, f, t, b, n FROM v WHERE t = ?", {text}, [&](const Stmt& s) -> Status {
    ++rows;
    EXPECT_EQ(s.Get<int64_t>("i").value(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(s.Get<double>("f").value(), 0.1);
    EXPECT_EQ(s.Get<std::string>("t").value(), text);
    EXPECT_EQ(s.Get<Blob>("b").value().bytes, bytes);
    EXPECT_EQ(s.Get<std::optional<int64_t>>("n").value(), std::nullopt);
    // The same NULL that reads as an empty optional is an error when a plain integer is asked for.
    EXPECT_NE(s.Get<int64_t>("n").error().Message().find("column \"n\" is NULL"), std::string::npos);
    // Column lookup by name is case-sensitive here, although SQL identifiers are not.
    EXPECT_NE(s.Get<int64_t>("N").error().Message().find("no column \"N\""), std::string::npos);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rows, 1);

  // A callback error stops the walk and comes back.
  const Error stop = NewError("stop");
  // The table now holds three rows, so a count of one shows that the walk ended at the first
  // callback error.
  ASSERT_TRUE(conn.ExecScript(ctx, "INSERT INTO v (i) VALUES (2), (3);"));
  rows = 0;
  st = conn.Exec(ctx, "SELECT i FROM v ORDER BY i", {}, [&](const Stmt&) -> Status {
    ++rows;
    return Fail(stop);
  });
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(rows, 1);

  EXPECT_NE(conn.Exec(ctx, "SELECT ?", {1, 2}).error().Message().find("takes 1 arguments, 2 given"), std::string::npos);
  EXPECT_NE(conn.Exec(ctx, "SELECT 1; SELECT 2").error().Message().find("more than one statement"), std::string::npos);
  // Text after the semicolon is accepted when it is only a comment, unlike the second SELECT
  // above.
  EXPECT_TRUE(conn.Exec(ctx, "SELECT 1; -- a comment"));
  auto bad = conn.Exec(ctx, "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), SQLITE_ERROR);
}

TEST_F(SQLiteTest, SavepointsNestAndRollBackUnlessReleased) {
  Conn conn = open(dir / "s.db");
  ASSERT_TRUE(conn.ExecScript(ctx, "CREATE TABLE s (x)"));
  {
    auto outer = Tx::Savepoint(ctx, conn);
    ASSERT_TRUE(outer) << outer.error().Message();
    ASSERT_TRUE(conn.Exec(ctx, "INSERT INTO s VALUES (1)"));
    {
      // Both levels use the same savepoint name, so this also checks that the inner rollback
      // leaves the outer insert of 1 in place.
      auto inner = Tx::Savepoint(ctx, conn);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(conn.Exec(ctx, "INSERT INTO s VALUES (2)"));
    }  // inner rolled back
    EXPECT_EQ(count(conn, "s"), 1);
    ASSERT_TRUE(outer->Commit(ctx));
  }
  // The outer savepoint was opened outside any transaction and so began one; releasing it commits
  // and ends that transaction.
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(count(conn, "s"), 1);

  const Error boom = NewError("boom");
  auto st = InSavepoint(ctx, conn, [&]() -> Status {
    if (auto r = conn.Exec(ctx, "INSERT INTO s VALUES (3)"); !r) return r;
    return Fail(boom);
  });
  EXPECT_TRUE(Is(st.error(), boom));
  EXPECT_EQ(count(conn, "s"), 1);
  EXPECT_FALSE(conn.InTransaction());
  // Row 4 joins row 1, which makes two; rows 2 and 3 were rolled back.
  ASSERT_TRUE(InSavepoint(ctx, conn, [&] { return conn.Exec(ctx, "INSERT INTO s VALUES (4)"); }));
  EXPECT_EQ(count(conn, "s"), 2);
}

// The cache reuses one prepared statement per text, and a statement still stepping is never
// handed to a nested use of the same text (which would reset the outer read under it).
TEST_F(SQLiteTest, CachedStatementsAreReusedButNeverSharedWhileHeld) {
  Conn conn = open(dir / "c.db");
  ASSERT_TRUE(conn.ExecScript(ctx, "CREATE TABLE c (x INTEGER)"));
  constexpr std::string_view kInsert = "INSERT INTO c (x) VALUES (?)";
  constexpr std::string_view kSelect = "SELECT x FROM c ORDER BY x";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(conn.ExecCached(ctx, kInsert, {i}));
  // Each run gives its statement back before the next one asks for it, so three runs leave a
  // single idle statement.
  EXPECT_EQ(conn.CachedIdle(), 1u);

  // A read stays open while every row writes through the same texts, the read's own included.
  std::vector<int64_t> seen;
  // For the rows 1, 2 and 3 the callback inserts 101, 102 and 103. The outer read does not meet
  // them, because without an index on x SQLite sorts all rows before it returns the first.
  auto st = conn.ExecCached(ctx, kSelect, {}, [&](const Stmt& s) -> Status {
    seen.push_back(s.At<int64_t>(0).value());
    if (auto w = conn.ExecCached(ctx, kInsert, {100 + seen.back()}); !w) return w;
    return conn.ExecCached(ctx, "SELECT count(*) FROM c WHERE x < ?", {10});
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));

  std::vector<int64_t> all;
  ASSERT_TRUE(conn.ExecCached(ctx, kSelect, {}, [&](const Stmt& s) -> Status {
    all.push_back(s.At<int64_t>(0).value());
    return {};
  }));
  EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3, 101, 102, 103}));
  // One idle statement for each distinct text: the insert, the ordered select and the count.
  EXPECT_EQ(conn.CachedIdle(), 3u);

  {
    auto outer = conn.Cached(kSelect);
    auto inner = conn.Cached(kSelect);
    ASSERT_TRUE(outer && inner);
    // While the outer statement is held, the second request for the same text must get a statement
    // of its own.
    EXPECT_NE(outer->Raw(), inner->Raw());
    ASSERT_TRUE(outer->Step(ctx).value());
    EXPECT_EQ(outer->At<int64_t>(0), 1);
  }
  EXPECT_EQ(conn.CachedIdle(), 4u);  // the second joined the cache
  auto again = conn.Cached(kSelect);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Step(ctx).value());  // given back reset: starts at the first row
  EXPECT_EQ(again->At<int64_t>(0), 1);

  // A statement held across Close is finalized when it goes, not put back.
  conn.Close();
  // The statement in "again" is still held at this point. It is destroyed at the end of the test,
  // before the connection, because it was declared later.
  EXPECT_EQ(conn.CachedIdle(), 0u);
}

// Connections opening one new database at once, while the first ones already write, all get it
// in write-ahead-log mode.
TEST_F(SQLiteTest, ConcurrentFirstOpensAllSucceed) {
  // Only the first open of a file has this race, so each round uses a new file, with eight threads
  // opening it.
  for (int round = 0; round < 20; ++round) {
    const fs::path path = dir / fmt::format("new{}.db", round);
    std::vector<std::future<std::string>> opens;
    for (int i = 0; i < 8; ++i) {
      opens.push_back(std::async(std::launch::async, [&] {
        auto conn = Conn::OpenURI(FileURI(path.string()).value());
        if (!conn) return conn.error().Message();
        // All eight threads run this on one file, so the table may already exist when a thread's
        // turn to write comes.
        if (auto w = InWriteTx(ctx, *conn, [&] { return conn->ExecScript(ctx, "CREATE TABLE IF NOT EXISTS t (x)"); }); !w) {
          return w.error().Message();
        }
        std::string mode;
        auto st = conn->Exec(ctx, "PRAGMA journal_mode", {}, [&](const Stmt& s) -> Status {
          mode = s.At<std::string>(0).value();
          return {};
        });
        // Returning the error text in place of the mode makes a failed comparison with "wal" show
        // what went wrong.
        return st ? mode : st.error().Message();
      }));
    }
    for (auto& open : opens) EXPECT_EQ(open.get(), "wal");
  }
}

TEST_F(SQLiteTest, WriteTransactionsExcludeEachOther) {
  Conn a = open(dir / "w.db");
  Conn b = open(dir / "w.db");
  ASSERT_TRUE(a.ExecScript(ctx, "CREATE TABLE w (x)"));
  auto held = Tx::Immediate(ctx, a);
  ASSERT_TRUE(held) << held.error().Message();

  b.SetBusyTimeout(200ms);
  auto start = Clock::now();
  auto busy = Tx::Immediate(ctx, b);
  ASSERT_FALSE(busy);
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives
  // 5, which is SQLITE_BUSY.
  EXPECT_EQ(Code(busy.error()) & 0xff, SQLITE_BUSY);
  // The bound lies a little below the 200ms timeout to allow for coarse timers, yet rules out an
  // immediate failure.
  EXPECT_GE(Clock::now() - start, 180ms);

  // With a busy timeout of 30s, only the 200ms context can end the wait within the 5s allowed
  // below.
  b.SetBusyTimeout(30s);
  auto [short_, cancel] = WithTimeout(ctx, 200ms);
  start = Clock::now();
  auto cancelled = Tx::Immediate(short_, b);
  cancel();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrDeadlineExceeded)) << cancelled.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);

  // B waits for A's commit and then writes.
  auto waiter = std::async(std::launch::async, [&] {
    return InWriteTx(ctx, b, [&] { return b.Exec(ctx, "INSERT INTO w VALUES ('b')"); });
  });
  // Gives the waiter time to reach the lock. The outcome does not depend on it: a thread that
  // starts late finds the lock free and still writes its row.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a.Exec(ctx, "INSERT INTO w VALUES ('a')"));
  ASSERT_TRUE(held->Commit(ctx));
  auto st = waiter.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(count(a, "w"), 2);
}

// The query counts up to a billion recursive rows before it yields its single result, so the
// deadline has to take effect in the middle of a step. The last line checks that the connection
// still works afterwards.
TEST_F(SQLiteTest, ContextEndInterruptsAStatement) {
  Conn conn = open(dir / "i.db");
  auto [short_, cancel] = WithTimeout(ctx, 100ms);
  const auto start = Clock::now();
  auto st = conn.Exec(short_,
                      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000000) "
                      "SELECT count(*) FROM c");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(conn.Exec(ctx, "SELECT 1"));
}

TEST_F(SQLiteTest, PoolTakesAndPuts) {
  const std::string uri = FileURI((dir / "p.db").string()).value();
  // A temporary table belongs to one connection, and creating it twice there fails. A second run
  // of the script on the same connection would therefore make Take fail.
  auto pool = Pool::Open(uri, kDefaultOpenFlags, 2,
                         "PRAGMA foreign_keys = on; CREATE TEMP TABLE prepared (x); INSERT INTO prepared VALUES (1);");
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(pool->Size(), 2u);
  {
    auto a = pool->Take(ctx);
    auto b = pool->Take(ctx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->Free(), 0u);
    auto [short_, cancel] = WithTimeout(ctx, 200ms);
    auto c = pool->Take(short_);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));

    // This Take blocks, as both connections are out, until the release below. Its handle is a
    // temporary, so the connection is back in the pool before the future yields its value.
    auto waiter = std::async(std::launch::async, [&] { return static_cast<bool>(pool->Take(ctx)); });
    ASSERT_TRUE((*a)->ExecScript(ctx, "BEGIN; CREATE TABLE leftover (x);"));  // left open on purpose
    a->Release();
    EXPECT_TRUE(waiter.get());
  }
  EXPECT_EQ(pool->Free(), 2u);
  // The preparation ran once per connection, the transaction left open was rolled back.
  for (int i = 0; i < 4; ++i) {
    auto c = pool->Take(ctx);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(count(**c, "prepared"), 1);
    EXPECT_FALSE((*c)->InTransaction());
    // SQLite rolls back schema changes too, so the table created in the abandoned transaction must
    // be unknown.
    auto leftover = (*c)->Exec(ctx, "SELECT * FROM leftover");
    EXPECT_FALSE(leftover);
  }
  pool->Close();
  // Both connections are on the free list here, but a closed pool refuses before it looks there.
  EXPECT_FALSE(pool->Take(ctx));
}

}  // namespace
}  // namespace vesk::common::sqlitedb
